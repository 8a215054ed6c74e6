// SNIMAGE.dll: writes a grey image as a TIFF file.
//
// The library exports one C function and nothing else. It keeps no state
// between calls and may be loaded and released around every call.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Results of SaveTiffImage. Every failure is negative.
enum SnImageResult {
  SNIMAGE_SUCCESS = 0,
  // path or pixels null, path empty, height or width not positive.
  SNIMAGE_ERROR_INVALID_ARGUMENT = -1,
  // The compression scheme is not one this library writes (see below).
  SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION = -2,
  // The file could not be created (missing directory, no permission, a
  // directory in the way, ...).
  SNIMAGE_ERROR_CANNOT_CREATE = -3,
  // Writing the image failed (disk full, I/O error).
  SNIMAGE_ERROR_WRITE_FAILED = -4,
};

// Writes `pixels` to `path` as an 8-bit greyscale TIFF (one sample per
// pixel, 0 black, 255 white), rows top to bottom in the order given.
//
// REQUIRES: pixels holds height * width bytes, row after row with no gaps;
// the caller keeps ownership and the buffer is only read.
//
// `path` is a host file path, zero-terminated. The image is written to a
// new file beside it, which then replaces an existing file in one step
// (keeping its permissions; a symbolic link is followed). On any failure an
// existing file stays as it was and nothing else is left behind.
//
// `compression` is a TIFF compression scheme: 1 none, 5 LZW, 7 JPEG,
// 8 or 32946 Deflate, 32773 PackBits, 34925 LZMA, 50000 ZSTD, each only
// when the installed libtiff has the codec. Any other value gives
// SNIMAGE_ERROR_UNSUPPORTED_COMPRESSION before a file is touched.
//
// Returns SNIMAGE_SUCCESS when the whole file was written and closed,
// otherwise one of the negative codes above. Nothing is printed.
int SaveTiffImage(const char* path, const unsigned char* pixels, int height, int width,
                  int compression);

#ifdef __cplusplus
}
#endif
