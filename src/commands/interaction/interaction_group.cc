/*
 * Sends an interaction token back through the client, with an optional identifier, weight and map
 * of texts. Run parses the options, turns -data and then -weight into typed values, and only after
 * that asks env for a client, so a malformed value is reported before a missing client is. The two
 * helpers do no input or output; Run puts their results into the options of the call, and an
 * option left empty never reaches its helper. The confirmation goes to env.out once the call has
 * succeeded.
 */
#include "commands/interaction/interaction_group.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/call_context.h"
#include "client/client.h"
#include "client/interaction.h"
#include "commands/common/output.h"
#include "util/flag_set.h"
#include "util/json_decode.h"

namespace ostcli::commands::interaction {
namespace {

// The one word of the usage line; any word runs the command.
constexpr Subcommand kSubcommands[] = {{"consume", nullptr}};

// -data as a map of texts; JSON null is no map at all.
Result<std::optional<client::StringMap>> decodeData(const std::string& text) {
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  if (v.is_null()) return std::optional<client::StringMap>();
  if (!v.is_object()) return util::JsonTypeError(v, "", "map[string]string");
  client::StringMap data;
  for (util::JsonMember& m : v.members) {
    // In {"a":"x","a":null} the second member keeps "x"; a lone {"a":null} makes no entry at all.
    if (m.value.is_null()) continue;  // null leaves an entry as it was
    if (!m.value.is_string()) return util::JsonTypeError(m.value, "", "string");
    data[m.name] = std::move(m.value.text);
  }
  return std::optional<client::StringMap>(std::move(data));
}

// A decimal whole number with an optional sign that fits the protocol's 32
// bits; anything else is refused rather than cut down to another weight.
std::optional<int32_t> parseWeight(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached with nothing left for empty text and for a bare sign such as "-".
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    // Tested after each digit, so v stays small enough that the next multiplication by ten cannot
    // overflow, however long the text is. Values up to 4294967296 pass here and are settled by the
    // exact range test below.
    if (v > int64_t{1} << 32) return std::nullopt;
  }
  if (negative) v = -v;
  // The sign is applied before this test because the range is lopsided: -2147483648 is accepted,
  // 2147483648 is not.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

Status Run(CommandEnv& env, const Args& args) {
  util::FlagSet fs("interaction");
  fs.SetOutput(env.err);
  std::string* token = fs.String("token", "", "`token` to send back");
  std::string* weight = fs.String("weight", "", "`weight` of the interaction");
  std::string* identifier = fs.String("identifier", "", "`identifier` of the interaction, e.g. click, purchase");
  std::string* data = fs.String("data", "", "`json` encoded map of keys to values");
  if (args.empty()) {
    fs.Usage();
    std::string usage = "\n";
    usage += GroupUsage("interaction", kSubcommands);
    usage += '\n';
    return Error::New(std::move(usage));
  }
  // The first word is dropped unread, so options have to come after it.
  OSTCLI_RETURN_IF_ERROR(fs.Parse(Args(args.begin() + 1, args.end())));

  client::InteractionOptions opts;
  opts.identifier = *identifier;
  if (!data->empty()) {
    Result<std::optional<client::StringMap>> decoded = decodeData(*data);
    if (!decoded.ok()) {
      return Error::WrapWithText("got error unmarshalling json from `data`: " + decoded.error().Text() + "\n",
                                 decoded.error());
    }
    // The text null arrives here as an absent map, {} as a present but empty one.
    opts.data = std::move(*decoded);
  }
  if (!weight->empty()) {
    std::optional<int32_t> w = parseWeight(*weight);
    if (!w) return Error::New("`weight must be an integer`");
    opts.weight = *w;
  }

  OSTCLI_TRY(client::Client * c, env.NeedClient());
  OSTCLI_RETURN_IF_ERROR(c->Interaction().ConsumeToken(client::CallContext(), *token, opts));
  return WriteAll(*env.out, "interaction token successfully sent", "/dev/stdout");
}

}  // namespace ostcli::commands::interaction
