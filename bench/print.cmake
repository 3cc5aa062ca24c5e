# Printing a page: PrintImage up to the job accepted by a cupsd of the benchmark's own, against
# img2pdf piped into lp with the same page to the same server.
find_package(Cups REQUIRED)
add_executable(bench_print ${CMAKE_CURRENT_SOURCE_DIR}/print.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/printer/cups_server_support.cpp)
target_link_libraries(bench_print PRIVATE vlm_platform_printer vlm_bench_pages vlm_test_support
  Cups::Cups benchmark::benchmark)
