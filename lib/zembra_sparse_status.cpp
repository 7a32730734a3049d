// SPDX-License-Identifier: MIT
// Texts for the library's status values.
#include "zembra_entry.h"

// Turns a status into fixed English text with a single switch; the result is a string literal, so
// callers never free it and it stays valid for the whole run.
const char *zembra_sparse_strerror(int status) noexcept {
  switch (status) {
  case 0:
    return "success";
  case ZEMBRA_SPARSE_END:
    return "no region left";
  case ZEMBRA_SPARSE_ENEGATIVE:
    return "negative offset or length";
  case ZEMBRA_SPARSE_EOVERFLOW:
    return "region ends past the largest offset";
  case ZEMBRA_SPARSE_EPASTSIZE:
    return "region ends past the member's size";
  case ZEMBRA_SPARSE_EORDER:
    return "region out of order or overlapping";
  case ZEMBRA_SPARSE_ENOMEM:
    return "out of memory";
  case ZEMBRA_SPARSE_EMALFORMED:
    return "malformed sparse map";
  case ZEMBRA_SPARSE_ECOUNT:
    return "number of regions does not match the map's count";
  case ZEMBRA_SPARSE_ETRUNCATED:
    return "sparse map cut short";
  case ZEMBRA_SPARSE_ETOOMANY:
    return "too many regions";
  case ZEMBRA_SPARSE_EVERSION:
    return "unsupported sparse format version";
  case ZEMBRA_SPARSE_EMISSING:
    return "sparse map lacks its size or count";
  case ZEMBRA_SPARSE_ENOSPACE:
    return "buffer too small";
  // The hole scan returns this when fstat or lseek fails, and for a non-regular file with errno
  // set to EINVAL; the cause is in errno, not in this text.
  case ZEMBRA_SPARSE_EIO:
    return "cannot read the file's holes";
  // Takes any value without a case above, so the result is never null.
  default:
    return "unknown status";
  }
}
