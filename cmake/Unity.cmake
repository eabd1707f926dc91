# Unity builds. With CMAKE_UNITY_BUILD on (scripts/setup.sh turns it on in
# the build folder it makes, with CMAKE_UNITY_BUILD_BATCH_SIZE 16), each
# target compiles its sources up to that many to a unit, so the standard
# library, abseil, protobuf and gRPC headers are parsed and their inline code
# compiled once per unit instead of once per file: a fresh build of the
# programs takes half the processor time. A build configured by hand
# compiles file by file, as before (cheaper when one file changes).
#
# The files of a unit share one scope. Two files of a target that both define
# one name at file scope (in an anonymous namespace, or static) would clash,
# or worse, a call in one could pick the other's overload; one of the two is
# then compiled on its own, listed here with the names it shares. So is a file
# that sets a library's configuration macro before including the library,
# which only works when the file comes first. A source with compile
# definitions of its own is always compiled on its own.
# (The generated protocol code is combined by src/proto/CMakeLists.txt.)
set(OSTCLI_UNITY_ALONE
  src/util/json_writer.cc              # kHex, as go_format.cc
  src/util/go_number.cc                # lower(), as flag_set.cc
  src/util/progress_line.cc            # writeAll(), as std_log.cc
  src/util/shared_library.cc           # dlopen: only programs that load libraries link it (not the static ostcli)
  src/pipelinedoc/yaml_scalar.cc       # isDigit() as timestamp.cc, widthAt() as yaml_emitter.cc
  src/readers/internal/json_values.cc  # RAPIDJSON_SSE2 before rapidjson
  src/commands/schema/http_source.cc   # CURL_DISABLE_TYPECHECK before curl
  src/server/steps/filter_expr.cc      # Parser, NodePtr, nameChar() as steps/condition.cc
  src/server/steps/query_steps.cc      # aggregate() as engine/search.cc, kFieldList as steps/record_steps.cc
  src/server/steps/training_steps.cc   # textsOf() as services/engine_query.cc
)
foreach(file ${OSTCLI_UNITY_ALONE})
  get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
  # The folder whose CMakeLists.txt names the file.
  while(NOT EXISTS ${dir}/CMakeLists.txt)
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${dir}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()

# Test programs whose files share many helper and case names: file by file.
foreach(target readers_test server_test)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endforeach()
