/*
 * Maps the library's result codes, from success through the TIFF, JPEG, PNG and printing codes, to
 * fixed English messages; the switch matches on the code's numeric value.
 */
#include "imaging/imaging.h"

namespace vlm::imaging {

// The result points to a string literal, so it lives for the whole program and the caller must
// neither free nor modify it.
const char* ImagingErrorText(int code) {
  switch (code) {
    case IMG_OK:
      return "success";
    case IMG_E_RANGE:
      return "argument or image area out of range";
    case IMG_E_WRITE:
      return "file write incomplete";
    case IMG_E_OPEN_READ:
      return "file cannot be opened for reading";
    case IMG_E_VALUE:
      return "parameter value out of range";
    case IMG_E_COMPRESSION:
      return "compression unknown, not possible for this image or malformed";
    case IMG_E_CREATE:
      return "file cannot be created";
    case IMG_E_COMPRESSED_DIB:
      return "image header carries a compressed format";
    case IMG_E_MEMORY:
      return "out of memory";
    case IMG_E_BPP:
      return "bits per pixel not supported or not matching";
    case IMG_E_BUFFER:
      return "pixel buffer missing";
    case IMG_E_READ:
      return "file read incomplete";
    case IMG_E_BITMAP:
      return "not a bitmap";
    case IMG_E_TOO_LARGE:
      return "image area too large for the file format";
    case IMG_E_PRINT_JOB:
      return "print job could not be started or completed";
    case IMG_E_PRINT_CANCELLED:
      return "printing cancelled";
    case IMG_E_NOT_TIFF:
      return "not a TIFF file this library can read";
    case IMG_E_PAGE_NOT_FOUND:
      return "page not in the file";
    case IMG_E_TIFF_BIG_ENDIAN:
      return "pages can only be appended to little-endian TIFF files";
    case IMG_E_JPEG_UNSUPPORTED:
      return "JPEG data that cannot be read";
    case IMG_E_PNG_COMBINATION:
      return "bit depth and colour type do not form a PNG image";
    case IMG_E_PNG_COMPRESSOR:
      return "the compressor reported an error";
    // Any other value, positive ones included, falls here, so a caller can pass a result without
    // first checking that it is a known code.
    default:
      return "unknown imaging error";
  }
}

}  // namespace vlm::imaging
