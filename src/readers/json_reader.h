#pragma once
// Readers of JSON input, numbers kept as their literal text:
//
//   JSON        one array of objects, one object per row. The whole array is
//               read (and held) at the first Row or Skip call; an error
//               anywhere in it means no rows at all. Text after the array is
//               never looked at. null as the whole input: no rows, no error.
//   JSON Lines  a stream of objects, whatever the white space between them
//               (one per line, several on a line, one over many lines); an
//               error ends reading after the rows before it.
//
// Both: a null element/value gives an empty row; any other non-object is an
// error. Row clean-up: a field whose value is null is removed; a number that
// stands directly as a field's value becomes text; inside lists and nested
// objects numbers stay number text and nulls stay null. Fields() and
// RowFields() are always empty. The constructors read nothing and never fail.
//
// Thread rule: a reader belongs to one thread at a time (see row_reader.h).

#include <cstddef>
#include <memory>

#include "readers/byte_source.h"
#include "readers/row_reader.h"

namespace ostcli::readers {

// The most input one JSON value may take: the JSON reader's whole array, or
// one value of JSON Lines. Past it reading ends with "json: value larger
// than 1024 MiB, the limit of one JSON document", so that endless input
// (a device, a stalled pipe) cannot take all memory.
inline constexpr size_t kMaxJsonDocumentBytes = size_t{1} << 30;

// REQUIRES for both: source outlives the reader.
std::unique_ptr<RowReader> NewJsonReader(ByteSource* source, size_t max_document_bytes = kMaxJsonDocumentBytes);
std::unique_ptr<RowReader> NewJsonlReader(ByteSource* source, size_t max_document_bytes = kMaxJsonDocumentBytes);

}  // namespace ostcli::readers
