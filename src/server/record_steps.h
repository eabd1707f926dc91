#pragma once
// The steps of record pipelines, run by CreateRecord and ReplaceRecord:
// pre-steps change the record before it is stored (set-param-value,
// convert-field, allow-fields, create-indexes), post-steps see the stored
// record (set-param-value, train-spelling, train-autocomplete-v2).
//
// Thread rule: functions of one call, inside its store transaction.

#include <cstdint>

#include "ostrel/engine/v2/record.pb.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/store/store.h"
#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

// Runs the steps of one group (PRE_STEP or POST_STEP) of a record pipeline
// in order, each only when its condition holds. A step that cannot do its
// work (a value convert-field cannot convert) is InvalidArgument naming the
// step, the field and the value.
Status RunRecordSteps(store::Tx& tx, int64_t coll, const ::ostrel::pipeline::v2::Pipeline& p,
                      ::ostrel::pipeline::v2::StepType group, Variables* vars,
                      ::ostrel::engine::v2::Record* record);

// The conversion of convert-field for one text: "" and false when the text
// is not a value of the type.
bool ConvertText(std::string_view type_name, const std::string& in, std::string* out);

}  // namespace ostcli::server
