vlm_fuzz(records SOURCES ${CMAKE_CURRENT_LIST_DIR}/records.cpp LIBS vlm_core)
