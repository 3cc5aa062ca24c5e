# SavePng and SaveGif side by side with libpng and giflib on the same A4 pages.
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
add_executable(bench_png_gif ${CMAKE_CURRENT_LIST_DIR}/png_gif.cpp)
target_link_libraries(bench_png_gif PRIVATE vlm_bench_pages PNG::PNG GIF::GIF benchmark::benchmark)
