#include "commands/schema/generate_pipelines.h"

namespace ostcli::commands::schema {

Status RunGeneratePipelines(const Args& args) {
  return Error::New("generate-pipelines is not available yet");
}

}  // namespace ostcli::commands::schema
