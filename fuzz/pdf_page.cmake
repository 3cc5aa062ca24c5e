vlm_fuzz(pdf_page SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pdf_page.cpp LIBS vlm_platform_pdf)
