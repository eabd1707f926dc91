#pragma once
// Conversion between the pipeline document and the administration
// service's Pipeline message (ostrel.pipeline.v2.Pipeline): ToV2 makes the
// message that `pipeline create` sends and `pipeline experiment` embeds;
// FromV2 turns the message GetPipeline returns into the document that
// `pipeline get` prints.
//
// What does not survive the trip: the document title (never sent, never
// read back), collectionDefault and defaultVersion (never sent), `evaluate`
// (never sent), the hyphenated step lists (sent in place of the camel-case
// ones when non-empty; read back into preSteps/postSteps), `consts` (read
// back as bindings with `constant` set), `const` (read back as `constant`),
// and the zone of createTime (read back in UTC).
//
// Thread rule: pure functions.

#include <cstdint>

#include "pipelinedoc/document.h"
#include "util/result.h"

namespace ostrel::pipeline::v2 {
class Pipeline;
class StepConfig;
class StepConfigs;
}  // namespace ostrel::pipeline::v2

namespace ostcli::pipelinedoc {

// The message for a document. The type maps "query" and "record" exactly
// (anything else is unspecified); pre-steps come from `pre-steps` when that
// list is non-empty, else from `preSteps`, and likewise for post-steps;
// the PRE_STEP group, then the POST_STEP group, each only when non-empty.
ostrel::pipeline::v2::Pipeline ToV2(const Pipeline& doc);

// One step: parameter entries set_name, set_description,
// set_default_value (each only when non-empty), constant entries from
// `const` then `constant`, and then each `consts` list replacing the
// constant entries of its name with its last non-empty value.
ostrel::pipeline::v2::StepConfig ToV2Step(const Step& step);

// The document for a message (null gives an empty document). Fails with
// "could not convert v2 steps: unknown step type: <name or number>" or
// "could not parse create time: <validation error>".
Result<Pipeline> FromV2(const ostrel::pipeline::v2::Pipeline* msg);

// The standard checks of a google.protobuf.Timestamp: seconds from the
// start of year 1 up to, not including, the start of year 10000; nanos from
// 0 to 999,999,999. Fails with "proto: timestamp (seconds:-62135596801)
// before 0001-01-01", "... after 9999-12-31" or "... has out-of-range
// nanos". The result is in UTC.
Result<Timestamp> ValidTimestamp(int64_t seconds, int32_t nanos);

// One step: parameter and constant entries fold into one binding per name,
// later entries overriding earlier ones.
Step FromV2Step(const ostrel::pipeline::v2::StepConfig& step);

}  // namespace ostcli::pipelinedoc
