#include "cmd/client/flags.h"
