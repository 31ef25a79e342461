// The snapshots' tool: the store backed up into the vault.

#include "mcp/mcp_tools.h"

#include <string>

#include "base/placeholders.h"
#include "vault/snapshot_vault.h"

namespace vantorell::mcp_tools {
namespace {

// run_backup puts the domain after this prefix, so "a.myshopify.com" gives the payload
// "AUTOMATED_MCP_STORE_SNAPSHOT_a.myshopify.com".
constexpr std::string_view kSnapshotPayloadPrefix = "AUTOMATED_MCP_STORE_SNAPSHOT_";

constexpr std::array<ToolArgument, 1> kBackupArguments{{
    {"domain", ArgumentType::string, "Shopify store domain", true},
}};

// The first list gives the members' types and the second repeats the same seven names, so a member
// added to one list belongs in the other as well.
Json snapshot_output_schema() {
  return object_schema({{"archive_size_bytes", typed("integer")},
                        {"created_at", typed("string")},
                        {"sha256_hash", typed("string")},
                        {"snapshot_id", typed("string")},
                        {"store_domain", typed("string")},
                        {"total_orders_backed_up", typed("integer")},
                        {"total_products_backed_up", typed("integer")}},
                       {"archive_size_bytes", "created_at", "sha256_hash", "snapshot_id",
                        "store_domain", "total_orders_backed_up", "total_products_backed_up"});
}

// An empty string means no fault. A domain that is missing or not a string passes here, since only
// a string can be checked as a store domain.
std::string backup_range_fault(const Json& arguments, const McpRevisionTraits&) {
  const Json* domain = argument(arguments, "domain");
  if (domain != nullptr && domain->is_string()) {
    return store_domain_problem(domain->get<std::string>()).value_or(std::string());
  }
  return {};
}

StoreResult<ValueWriter> run_backup(SuiteEngine& engine, const Json& arguments,
                                    const McpRevisionTraits&, McpStore) {
  const Json* domain_argument = argument(arguments, "domain");
  // The type is tested before get<std::string>(), which would throw on a number or an object. In
  // those cases, and when the argument is missing, the default domain stands in.
  const std::string domain = domain_argument != nullptr && domain_argument->is_string()
                                 ? domain_argument->get<std::string>()
                                 : std::string(placeholders::kDefaultStoreDomain);
  const std::string payload = std::string(kSnapshotPayloadPrefix) + domain;
  StoreResult<StoreSnapshot> stored = engine.snapshots().create(domain, payload);
  if (!stored) return stored.failure();
  // The snapshot is moved into the writer because the writer is called after this function has
  // returned, when `stored` no longer exists.
  return ValueWriter(
      [snapshot = std::move(stored.value())](JsonWriter& out) { write_snapshot(out, snapshot); });
}

}  // namespace

// constinit has the table entry filled in at compile time, so code that runs during static
// initialisation in another source file can already read it.
constinit const ToolDefinition kBackupTool{
    .name = "shopify_backup_store",
    .title = "Back up the store",
    .description =
        "Snapshot the store file (products, orders, checkouts, assessments) into the vault; the "
        "receipt's status says where it went and whether it is encrypted, or that nothing was "
        "stored (no store file).",
    .arguments = kBackupArguments,
    .effect = ToolEffect::records,
    .output_schema = snapshot_output_schema,
    .range_fault = backup_range_fault,
    .run = run_backup};

}  // namespace vantorell::mcp_tools
