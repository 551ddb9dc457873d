// Linked into the client in ThreadSanitizer builds alone (TESMOR_TSAN). The end-to-end tests
// run the client with an environment of their own, which holds no TSAN_OPTIONS: the options
// are built in instead. The first report ends the client at once with status 66, which no
// test expects, so a race fails the test that met it, with the report on standard error.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:exitcode=66"; }
