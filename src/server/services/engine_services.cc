// ostrel.engine.v2.Store and ostrel.engine.v2.Schema: records by key and
// the collection's schema fields.
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/records.h"
#include "server/services/services.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;

// Serves direct access to a collection's records by key and to the fields of its schema. Each call
// runs as a lambda inside RunInCollection, which supplies the transaction and the collection id,
// and the first failing step returns its status. Changes are made on a copy and checked as a whole
// before they are written. Both services protect `_id`, because records are found by it: a
// mutation may not remove it from a record, and the schema calls refuse to delete or reshape it.
// The two list calls page differently, one by record id and the other by position.
class EngineStore final : public engine::Store::Service {
 public:
  explicit EngineStore(ServerState* state) : state_(state) {}

  grpc::Status GetRecord(grpc::ServerContext* ctx, const engine::GetRecordRequest* req,
                         engine::GetRecordResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      engine::Record* out = resp->mutable_record();
      // Without a field list the whole record is returned. Otherwise just the named fields are
      // copied, and a name the record does not have is left out without an error, so a caller must
      // compare names to notice it.
      if (req->fields().empty()) {
        *out = std::move(found.record);
      } else {
        for (const std::string& f : req->fields()) {
          auto it = found.record.values().find(f);
          if (it != found.record.values().end()) (*out->mutable_values())[f] = it->second;
        }
      }
      return Ok();
    });
  }

  grpc::Status DeleteRecord(grpc::ServerContext* ctx, const engine::DeleteRecordRequest* req,
                            engine::DeleteRecordResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      return tx.DeleteRecord(found.rid);
    });
  }

  grpc::Status MutateRecord(grpc::ServerContext* ctx, const engine::MutateRecordRequest* req,
                            engine::MutateRecordResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      // Mutations work on a copy because the record as it was found is still needed: it is passed
      // to PutRecord next to the new one.
      engine::Record record = found.record;
      OSTCLI_RETURN_IF_ERROR(ApplyMutations(req->field_mutations(), &record));
      OSTCLI_TRY(std::vector<engine::Field> schema, tx.Fields(coll));
      // Checked after all mutations have been applied, so the final record is judged and not the
      // states in between.
      OSTCLI_RETURN_IF_ERROR(CheckRecord(schema, record));
      // The mutations may have dropped `_id`. Storing such a record would leave it without the
      // field that records are found by.
      if (!record.values().contains("_id")) {
        return InvalidArgument("field \"_id\" cannot be removed");
      }
      // A mutation never takes over another record's UNIQUE value.
      OSTCLI_RETURN_IF_ERROR(CheckUnique(tx, coll, schema, record, found.rid));
      OSTCLI_TRY(int64_t rid, tx.PutRecord(coll, found.rid, record, &found.record));
      (void)rid;
      return Ok();
    });
  }

  grpc::Status ListKeys(grpc::ServerContext* ctx, const engine::ListKeysRequest* req,
                        engine::ListKeysResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      if (req->field().empty()) return InvalidArgument("field is required");
      // Keys are values of a UNIQUE field: listing any other field would
      // name records that GetRecord then refuses.
      OSTCLI_TRY(auto field, tx.FindField(coll, req->field()));
      if (!field) return InvalidArgument(absl::StrCat("unknown field ", ShortQuote(req->field())));
      if (field->mode() != engine::Field::UNIQUE) {
        return InvalidArgument(absl::StrCat("field ", ShortQuote(req->field()), " is not a UNIQUE field"));
      }
      OSTCLI_TRY(int size, PageSize(*state_, req->page_size()));
      OSTCLI_TRY(int64_t after, PageToken(req->page_token()));
      // One row more than the page is requested, just to learn whether another page exists. With a
      // size of 2, three rows mean there is more, and the third is cut off again.
      OSTCLI_TRY(auto rows, tx.ListKeys(coll, req->field(), after, size + 1));
      bool more = static_cast<int>(rows.size()) > size;
      if (more) rows.resize(size);
      for (auto& [rid, value] : rows) {
        engine::Key* k = resp->add_keys();
        k->set_field(req->field());
        *k->mutable_value() = std::move(value);
      }
      // The token is the record id of the last row sent, which the next call passes back as
      // `after`. It must be taken after the resize: the id of the extra row would make the next
      // page skip that row.
      if (more) resp->set_next_page_token(std::to_string(rows.back().first));
      return Ok();
    });
  }

 private:
  ServerState* state_;
};

// Protobuf enum fields can carry numbers that have no name, so parsing alone does not rule them
// out. Both creating and changing a field pass through here before anything is written.
Status checkEnums(const engine::Field& f) {
  if (!engine::Field::Type_IsValid(f.type())) {
    return InvalidArgument(absl::StrCat("field ", ShortQuote(f.name()), ": unknown type ", f.type()));
  }
  if (!engine::Field::Mode_IsValid(f.mode())) {
    return InvalidArgument(absl::StrCat("field ", ShortQuote(f.name()), ": unknown mode ", f.mode()));
  }
  return Ok();
}

// Schema calls on the collection's fields. Changes to an existing field look it up first, so that
// an unknown name is answered with NotFound.
class EngineSchema final : public engine::Schema::Service {
 public:
  explicit EngineSchema(ServerState* state) : state_(state) {}

  grpc::Status ListFields(grpc::ServerContext* ctx, const engine::ListFieldsRequest* req,
                          engine::ListFieldsResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(int size, PageSize(*state_, req->page_size()));
      OSTCLI_TRY(int64_t offset, PageToken(req->page_token()));
      OSTCLI_TRY(std::vector<engine::Field> fields, tx.Fields(coll));
      int64_t total = static_cast<int64_t>(fields.size());
      // The token is a position in the field list. With five fields, a size of 2 and an offset of
      // 4, end is 5: one field is sent and no token. An offset past the end sends no fields and
      // still reports the total.
      int64_t end = std::min<int64_t>(total, offset + size);
      for (int64_t i = offset; i < end; ++i) *resp->add_fields() = std::move(fields[i]);
      resp->set_total_size(static_cast<int32_t>(total));
      if (end < total) resp->set_next_page_token(std::to_string(end));
      return Ok();
    });
  }

  grpc::Status CreateField(grpc::ServerContext* ctx, const engine::CreateFieldRequest* req,
                           engine::CreateFieldResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const engine::Field& f = req->field();
      if (f.name().empty()) return InvalidArgument("field name is required");
      OSTCLI_RETURN_IF_ERROR(checkEnums(f));
      return tx.InsertField(coll, f);
    });
  }

  grpc::Status MutateField(grpc::ServerContext* ctx, const engine::MutateFieldRequest* req,
                           engine::MutateFieldResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(auto found, tx.FindField(coll, req->name()));
      if (!found) return NotFound(absl::StrCat("field ", ShortQuote(req->name()), " not found"));
      // The change is made on a copy, so a mutation refused further down leaves the stored field
      // as it was.
      engine::Field f = *found;
      const auto& m = req->mutation();
      using M = engine::MutateFieldRequest::Mutation;
      // Must be read before the switch, since a rename changes f.name(): afterwards, renaming
      // `_id` to something else would no longer be recognised and would slip past the check below.
      const bool is_id = f.name() == "_id";
      // The mutation is a oneof, so a call makes one change; a rename together with a new type
      // takes two calls.
      switch (m.mutation_case()) {
        case M::kName:
          if (m.name().empty()) return InvalidArgument("field name is required");
          f.set_name(m.name());
          break;
        case M::kDescription:
          f.set_description(m.description());
          break;
        case M::kType:
          f.set_type(m.type());
          break;
        case M::kRepeated:
          f.set_repeated(m.repeated());
          break;
        case M::kMode:
          f.set_mode(m.mode());
          break;
        case M::kAddIndex:
          *f.add_indexes() = m.add_index();
          break;
        default:
          return InvalidArgument("mutation is required");
      }
      // Records are found by `_id`: its name, type, mode and shape stay.
      if (is_id && m.mutation_case() != M::kDescription && m.mutation_case() != M::kAddIndex) {
        return InvalidArgument("field \"_id\" can only get a description or an index");
      }
      // Type and mode were copied from the request as they came, so the changed field is checked
      // again here.
      OSTCLI_RETURN_IF_ERROR(checkEnums(f));
      // The field is addressed by the request's name, because f may already carry the new one.
      return tx.UpdateField(coll, req->name(), f);
    });
  }

  grpc::Status DeleteField(grpc::ServerContext* ctx, const engine::DeleteFieldRequest* req,
                           engine::DeleteFieldResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      // Refused by name alone, before any lookup.
      if (req->name() == "_id") return InvalidArgument("field \"_id\" cannot be deleted");
      OSTCLI_TRY(auto found, tx.FindField(coll, req->name()));
      if (!found) return NotFound(absl::StrCat("field ", ShortQuote(req->name()), " not found"));
      return tx.DeleteField(coll, req->name());
    });
  }

 private:
  ServerState* state_;
};

}  // namespace

// Neither service owns the state passed in; it has to outlive them.
std::unique_ptr<grpc::Service> NewEngineStoreService(ServerState* state) {
  return std::make_unique<EngineStore>(state);
}
std::unique_ptr<grpc::Service> NewEngineSchemaService(ServerState* state) {
  return std::make_unique<EngineSchema>(state);
}

}  // namespace ostcli::server
