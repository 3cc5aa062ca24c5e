# Printing a page: PrintImage up to the job accepted by a cupsd of the benchmark's own, against
# img2pdf piped into lp with the same page to the same server.
find_package(Cups REQUIRED)
add_executable(bench_print ${CMAKE_CURRENT_SOURCE_DIR}/print.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/printer/cups_server_support.cpp)
target_link_libraries(bench_print PRIVATE vlm_platform_printer vlm_bench_pages vlm_test_support
  Cups::Cups benchmark::benchmark)
add_executable(bench_print_page ${CMAKE_CURRENT_LIST_DIR}/support/print_page.cpp)
target_link_libraries(bench_print_page PRIVATE vlm_platform_printer vlm_imaging)
target_compile_definitions(bench_print PRIVATE VLM_PRINT_PAGE="$<TARGET_FILE:bench_print_page>")
add_dependencies(bench_print bench_print_page)
