vlm_fuzz(jpeg_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_reader.cpp LIBS vlm_imaging)
