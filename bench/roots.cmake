# Start-up cost of the trust pool: gathering the system roots, then the per-run copy with
# the CA source added. Built, not run by ctest: build-dir/roots_bench.
find_package(benchmark REQUIRED)
add_executable(roots_bench ${CMAKE_CURRENT_LIST_DIR}/roots_bench.cc)
target_link_libraries(roots_bench PRIVATE tesmor_util benchmark::benchmark_main)
