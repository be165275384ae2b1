/*
 * Defines each store error as an accessor holding a function-local static Error, built once on
 * first call and returned by reference, so every call returns the same object.
 */
#include "store/errors.h"

namespace kyrix::store {

// Expands to one accessor per name; because the static lives inside the function, it is created on
// first use rather than during static initialization of other files.
#define KYRIX_STORE_ERROR(name, text)          \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

KYRIX_STORE_ERROR(ErrTimeout, "db: timeout")
KYRIX_STORE_ERROR(ErrDatabaseNotOpen, "db: database not open")
KYRIX_STORE_ERROR(ErrInvalidDatabase, "db: invalid database file")
KYRIX_STORE_ERROR(ErrCorrupt, "db: database file is corrupt")
KYRIX_STORE_ERROR(ErrDatabaseFull, "db: database is full")
KYRIX_STORE_ERROR(ErrNestedTx, "db: transaction already open on this thread")
KYRIX_STORE_ERROR(ErrTxNotWritable, "db: tx not writable")
KYRIX_STORE_ERROR(ErrBucketExists, "db: bucket already exists")
KYRIX_STORE_ERROR(ErrBucketNotFound, "db: bucket not found")
KYRIX_STORE_ERROR(ErrBucketNameRequired, "db: bucket name required")
KYRIX_STORE_ERROR(ErrKeyRequired, "db: key required")
KYRIX_STORE_ERROR(ErrKeyTooLarge, "db: key too large")
KYRIX_STORE_ERROR(ErrValueTooLarge, "db: value too large")
KYRIX_STORE_ERROR(ErrIncompatibleValue, "db: incompatible value")
KYRIX_STORE_ERROR(ErrCursorNotPositioned, "db: cursor not positioned")

#undef KYRIX_STORE_ERROR

}  // namespace kyrix::store
