# Our JPEG writer and reader against libjpeg-turbo in the same run.
find_package(JPEG REQUIRED)
add_executable(bench_jpeg ${CMAKE_CURRENT_LIST_DIR}/jpeg.cpp)
target_link_libraries(bench_jpeg PRIVATE vlm_bench_pages benchmark::benchmark JPEG::JPEG)
