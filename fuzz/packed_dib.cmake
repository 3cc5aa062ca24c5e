vlm_fuzz(packed_dib SOURCES ${CMAKE_CURRENT_LIST_DIR}/packed_dib.cpp LIBS vlm_imaging)
