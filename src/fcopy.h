// Copying a file byte for byte.
#ifndef CHAINJOIN_FCOPY_H_
#define CHAINJOIN_FCOPY_H_

// Copies the bytes of the file at `source` into the file at `destination`,
// which is created, or emptied when it exists. Returns 0 when every byte
// was read, written and the destination closed without error, and -1
// otherwise. The destination is opened, and so emptied, even when the
// source cannot be opened; after a failed read or write it holds the bytes
// copied so far.
int FileCopy(const char* source, const char* destination);

#endif  // CHAINJOIN_FCOPY_H_
