// The console reports: status, search and cart-test.

#include "main/command_bodies.h"

#include <utility>

#include "console/reports.h"
#include "main/command_support.h"

namespace vantorell::commands {

// status and search only glance at the figures: they check the tables they read, so that
// they start at once on a large store; status reads the catalogue's size alone, never the
// catalogue.
int status(const CommandArgs& args) {
  const auto engine = engine_for(args, StoreCheck::figures_tables, CatalogueLoad::never);
  if (!engine) return 1;
  print_status_report(*engine);
  // Only a store has orders to learn from; without one the report stays as it always was.
  if (args.optional_text("--data")) {
    const StoreResult<RecoveryAnalytics> money = engine->checkouts().analytics();
    if (!money) return failed_to_store(money.failure());
    print_store_money(money.value());
    const StoreResult<ModelCard> card = engine->orders().kept_model_card();
    if (!card) return failed_to_store(card.failure());
    print_rto_model_status(card.value());
  }
  return 0;
}

int search(const CommandArgs& args) {
  std::optional<SynonymsOption> synonyms = synonyms_option(args);
  if (!synonyms) return 2;
  const auto engine = engine_for(args, StoreCheck::catalogue_tables);
  if (!engine) return 1;
  apply_synonyms(*engine, std::move(*synonyms));
  print_search_report(*engine, args.text("--query"));
  return 0;
}

int cart_test(const CommandArgs& args) {
  const auto engine = engine_for(args);
  if (!engine) return 1;
  return failed_to_store(print_cart_test_report(*engine, args.text("--name"), args.price("--price"),
                                                args.text("--gateway")));
}

}  // namespace vantorell::commands
