add_executable(bench_imaging_ops ${CMAKE_CURRENT_LIST_DIR}/imaging_ops.cpp)
target_link_libraries(bench_imaging_ops PRIVATE vlm_bench_pages benchmark::benchmark)
