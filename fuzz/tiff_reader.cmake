vlm_fuzz(tiff_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tiff_reader.cpp LIBS vlm_imaging)
