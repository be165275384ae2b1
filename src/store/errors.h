// Errors the store originates. Each accessor returns one fixed value; test for it with
// kyrix::Is(err, store::ErrX()), which also finds it inside wrapping errors (for example the
// invalid-database error, which is returned wrapped with its reason).
#pragma once

#include "base/error.h"

namespace kyrix::store {

// "db: timeout": another holder kept the database file lock for longer than the lock timeout.
const Error& ErrTimeout();
// "db: database not open": the DB was closed (or a failed remap left it unusable).
const Error& ErrDatabaseNotOpen();
// "db: invalid database file": the file is not a database of this store (or is truncated).
const Error& ErrInvalidDatabase();
// "db: database file is corrupt": an entry does not have the form this store writes.
const Error& ErrCorrupt();
// "db: database is full": one transaction needed more than the free part of the file mapping;
// the next Update grows the mapping to fit it first, so retrying succeeds.
const Error& ErrDatabaseFull();
// "db: transaction already open on this thread": a nested View/Update (or Close) on the same DB.
const Error& ErrNestedTx();
// "db: tx not writable": a change attempted in a View.
const Error& ErrTxNotWritable();
// "db: bucket already exists"
const Error& ErrBucketExists();
// "db: bucket not found"
const Error& ErrBucketNotFound();
// "db: bucket name required": an empty bucket name.
const Error& ErrBucketNameRequired();
// "db: key required": an empty key.
const Error& ErrKeyRequired();
// "db: key too large": a key or bucket name longer than Tx::kMaxKeySize.
const Error& ErrKeyTooLarge();
// "db: value too large": a value longer than Tx::kMaxValueSize.
const Error& ErrValueTooLarge();
// "db: incompatible value": a value operation on a bucket's name or a bucket operation on a
// value's name.
const Error& ErrIncompatibleValue();
// "db: cursor not positioned": Cursor::Delete without a current entry.
const Error& ErrCursorNotPositioned();

}  // namespace kyrix::store
