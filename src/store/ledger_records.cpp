/*
 * Moves risk assessments, store snapshots, the product catalogue and trained models between the
 * program's structs and the rows of an SQLite store. Writes become jobs that work on
 * WriterStatements: some callers hand over a callback and go on, others wait for the result. Reads
 * mostly go through the shared reader connection under read_mutex_, while a full catalogue read
 * opens its own. Deliveries that carry an id are looked up before they are applied, so a repeat
 * changes nothing. An SqliteError caught in the reading methods comes back as a StoreFailure.
 */
#include "store/internal/sqlite_ledger_impl.h"

#include <sqlite3.h>

namespace vantorell::ledger_internal {

// Expects the columns in the order of kAssessmentColumns. Column 0 is skipped here because the
// caller reads it itself as the page cursor.
RiskAssessment assessment_row(const Statement& row) {
  return RiskAssessment{
      .checkout_id = row.column_text(1),
      .risk_score_pct = row.column_double(2),
      .risk_category = row.column_text(3),
      .reasons = text_list_from_json(row.column_text(4)),
      .recommended_action = row.column_text(5),
      .whatsapp_recovery_message = row.column_text(6),
  };
}

// The parameter numbers must match the upsert statement. Parameter 6 stays unbound when there is
// no compare-at price, and SQLite takes an unbound parameter as NULL. The statement must therefore
// arrive without bindings from an earlier product, which is why callers pass it through fresh().
void bind_product(Statement& statement, const CatalogueRecord& record) {
  const Product& p = record.product;
  statement.bind(1, p.id).bind(2, p.title).bind(3, p.handle).bind(4, p.category).bind(5, p.price);
  if (p.compare_at_price) statement.bind(6, *p.compare_at_price);
  statement.bind(7, std::int64_t{p.in_stock})
      .bind(8, p.image_url)
      .bind(9, record.vendor)
      .bind(10, text_list_json(record.tags))
      .bind(11, record.product_type)
      .bind(12, text_list_json(record.category_levels))
      .bind(13, text_list_json(record.skus))
      .bind(14, text_list_json(record.option_values))
      .bind(15, record.description);
}

void SqliteLedger::record_assessment(AssessmentRecord record, AnswerDone done) {
  // Measured before the move below empties the record. An answer of 200 bytes, a delivery id of 36
  // and a message of 300 give 200 + 36 + 300 + 512 = 1048.
  const std::size_t bytes = record.answer.size() + record.delivery_id.size() +
                            record.assessment.whatsapp_recovery_message.size() + 512;
  auto shared = std::make_shared<AssessmentRecord>(std::move(record));
  enqueue(
      WriteJob{.apply = [shared](WriterStatements& sql) { return insert_assessment(sql, *shared); },
               .done = std::move(done),
               .bytes = bytes});
}

// Blocks until the queued job has reported back. The done callback holds a reference to the local
// promise, so this frame must outlive the job, and the wait on the future is what guarantees it.
StoreResult<StoreSnapshot> SqliteLedger::record_snapshot(StoreSnapshot snapshot) {
  std::promise<StoreResult<std::string>> stored;
  auto shared = std::make_shared<StoreSnapshot>(std::move(snapshot));
  enqueue(WriteJob{
      .apply =
          [shared](WriterStatements& sql) {
            insert_snapshot(sql, *shared);
            return std::string();
          },
      .done = [&stored](StoreResult<std::string> result) { stored.set_value(std::move(result)); },
      .bytes = 1024});
  StoreResult<std::string> result = stored.get_future().get();
  if (!result) return result.failure();
  // The job has reported its result by now and no longer reads the snapshot, so it can be moved
  // out to the caller.
  return std::move(*shared);
}

// Hands the stored products to the sink in position order and tells whether the import marker was
// set. The rows are delivered whatever the marker says, so a caller learns only at the end whether
// they form an imported catalogue.
StoreResult<bool> SqliteLedger::read_catalogue(const StoredProductSink& each) {
  // The catalogue of a store in memory lives in the engine's index only.
  if (in_memory_) return false;
  // On a connection of its own: a large catalogue takes seconds to read, and the figures'
  // reader must not wait for it.
  try {
    const std::unique_ptr<Database> db = open_connection(path_);
    bool imported = false;
    // One transaction around both queries makes the marker and the rows come from the same state
    // of the file, even if a writer commits in between.
    db->exec("BEGIN");
    try {
      Statement marker = db->prepare("SELECT value FROM settings WHERE name = 'catalogue'");
      imported = marker.step() && marker.column_text(0) == "imported";
      Statement rows = db->prepare(
          "SELECT id, title, handle, category, price, compare_at_price, in_stock, image_url, "
          "vendor, tags, compare_at_price IS NULL, product_type, category_levels, skus, "
          "option_values, description FROM catalogue_products ORDER BY position");
      // The sink's answer is tested before the next step, so a sink that returns false ends the
      // read without another row being fetched.
      for (bool more = true; more && rows.step();) {
        // The indexes follow the SELECT list above, where column 10 is the IS NULL test. It is
        // needed because SQLite gives 0.0 for a NULL read as a double, so column 5 alone could not
        // tell a missing compare-at price from a price of zero.
        more = each(CatalogueRecord{
            .product =
                Product{.id = rows.column_text(0),
                        .title = rows.column_text(1),
                        .handle = rows.column_text(2),
                        .category = rows.column_text(3),
                        .price = rows.column_double(4),
                        .compare_at_price = rows.column_int(10) != 0
                                                ? std::nullopt
                                                : std::optional<double>(rows.column_double(5)),
                        .in_stock = rows.column_int(6) != 0,
                        .image_url = rows.column_text(7)},
            .vendor = rows.column_text(8),
            .tags = text_list_from_json(rows.column_text(9)),
            .product_type = rows.column_text(11),
            .category_levels = text_list_from_json(rows.column_text(12)),
            .skus = text_list_from_json(rows.column_text(13)),
            .option_values = text_list_from_json(rows.column_text(14)),
            .description = rows.column_text(15),
        });
      }
      db->exec("COMMIT");
    } catch (const SqliteError&) {
      db->exec("ROLLBACK");
      throw;
    }
    return imported;
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// Takes the number of products from a kept counter instead of counting rows, so the cost does not
// grow with the catalogue.
StoreResult<StoredCatalogueSize> SqliteLedger::stored_catalogue_size() {
  const std::scoped_lock lock(read_mutex_);
  try {
    // One read, so that the two agree.
    Statement size = reader_db_->prepare(
        "SELECT (SELECT value FROM counters WHERE name = 'catalogue_products'), "
        "EXISTS (SELECT 1 FROM settings WHERE name = 'catalogue' AND value = 'imported')");
    if (!size.step()) return StoreFailure{"the catalogue's size is not kept"};
    return StoredCatalogueSize{.imported = size.column_int(1) != 0,
                               .products = static_cast<std::uint64_t>(size.column_int(0))};
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// Clears the table, pulls the records from the source and sets the count and the marker, all in
// one job. The source runs inside that job, and capturing it by reference works because the call
// waits for the job to end. For a store in memory the source is not called at all and the answer
// is success.
std::optional<StoreFailure> SqliteLedger::replace_catalogue(const CatalogueSource& source) {
  if (in_memory_) return std::nullopt;
  return write_and_wait([&source](WriterStatements& sql) {
    sql.clear_catalogue.fresh().run();
    std::int64_t kept = 0;
    const std::optional<std::string> fault = source([&](const CatalogueRecord& record) {
      bind_product(sql.upsert_product.fresh(), record);
      sql.upsert_product.run();
      ++kept;
    });
    // Thrown as the store's own failure, so that the transaction rolls back.
    if (fault) throw SqliteError(SQLITE_ABORT, *fault);
    // Sets the counter outright instead of adjusting it, since the rows it counted before were
    // cleared above.
    sql.set_product_count.fresh().bind(1, kept).run();
    sql.mark_imported.fresh().run();
  });
}

void SqliteLedger::change_product(ProductChangeRecord change, ProductDone done) {
  // The size has to be summed before the change is moved into the shared state below.
  std::size_t bytes = 1024 + change.id.size() + change.delivery_id.size();
  for (const std::string& id : change.superseded_ids) bytes += id.size();
  if (change.record) {
    bytes += change.record->product.title.size() + change.record->product.image_url.size() +
             change.record->description.size();
  }
  // The job itself answers with a string only, so the outcome travels from apply to done in this
  // shared struct.
  struct Applied {
    ProductChangeRecord change;
    ProductChangeOutcome outcome = ProductChangeOutcome::applied;
  };
  auto shared = std::make_shared<Applied>(Applied{.change = std::move(change)});
  enqueue(WriteJob{.apply =
                       [shared](WriterStatements& sql) {
                         shared->outcome = apply_product_once(sql, shared->change);
                         return std::string();
                       },
                   .done =
                       [shared, done = std::move(done)](StoreResult<std::string> stored) {
                         if (!stored) return done(stored.failure());
                         done(shared->outcome);
                       },
                   .bytes = bytes});
}

// Adds a row instead of overwriting the last one. kept_model() picks the highest id, so the order
// of insertion decides which model counts, not trained_at.
std::optional<StoreFailure> SqliteLedger::keep_model(std::string model_json,
                                                     std::int64_t trained_at) {
  return write_and_wait([&](WriterStatements& sql) {
    sql.insert_model.fresh().bind(1, trained_at).bind(2, model_json).run();
  });
}

// An empty optional means that no model was kept yet, and a StoreFailure that the query failed.
// Callers have to tell the two apart.
StoreResult<std::optional<std::string>> SqliteLedger::kept_model() {
  const std::scoped_lock lock(read_mutex_);
  try {
    Statement newest = reader_db_->prepare("SELECT model FROM rto_models ORDER BY id DESC LIMIT 1");
    if (!newest.step()) return std::optional<std::string>();
    return std::optional<std::string>(newest.column_text(0));
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// The cache is brought up to date and copied under the same lock, so the caller's list does not
// change with later refreshes.
std::vector<StoreSnapshot> SqliteLedger::list_snapshots() {
  const std::scoped_lock lock(read_mutex_);
  refresh(WithRecent::no);
  return cache_.snapshots;
}

// Pages from the newest id downwards. The cursor is the id of the last row handed out, and the
// next page takes the ids strictly below it, so rows added meanwhile do not shift the pages.
StoreResult<AssessmentPage> SqliteLedger::assessments(std::size_t limit,
                                                      std::optional<std::uint64_t> before) {
  const std::scoped_lock lock(read_mutex_);
  try {
    Statement rows = reader_db_->prepare(std::string("SELECT ") + std::string(kAssessmentColumns) +
                                         " FROM assessments WHERE id < ?1 ORDER BY id DESC "
                                         "LIMIT ?2");
    // Row ids are signed in SQLite. A cursor above the signed maximum would turn negative in the
    // cast and match no ordinary row, so it is capped, and a missing cursor uses the same cap.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    rows.bind(1, static_cast<std::int64_t>(std::min(before.value_or(max), max)));
    // Asks for one row more than the page holds, only to learn whether another page follows. With
    // a limit of 2 and ids 5, 4 and 3, the page holds 5 and 4, row 3 sets next_before to 4, and
    // the next page starts at 3.
    rows.bind(2, static_cast<std::int64_t>(limit) + 1);
    AssessmentPage page;
    std::int64_t last_id = 0;
    while (rows.step()) {
      if (page.items.size() == limit) {
        page.next_before = static_cast<std::uint64_t>(last_id);
        break;
      }
      last_id = rows.column_int(0);
      page.items.push_back(cut_for_display(assessment_row(rows)));
    }
    return page;
  } catch (const SqliteError& e) {
    return StoreFailure{e.what()};
  }
}

// Returns the answer to give the sender: the stored one for a delivery seen before, otherwise the
// record's own. Without a delivery id there is nothing to compare, so such a record is inserted
// each time.
std::string SqliteLedger::insert_assessment(WriterStatements& sql, const AssessmentRecord& record) {
  if (!record.delivery_id.empty()) {
    Statement& seen = sql.find_delivery.fresh().bind(1, record.delivery_id);
    std::optional<std::string> first_answer;
    if (seen.step()) first_answer = seen.column_text(0);
    // The text was copied into first_answer beforehand, because a reset ends the life of SQLite's
    // column memory. The reset also ends the lookup before the writes below.
    seen.reset();
    if (first_answer) return std::move(*first_answer);
  }
  const RiskAssessment& a = record.assessment;
  // The same flag goes into the row and chooses the counter, so the two cannot disagree about one
  // assessment.
  const bool high_risk = is_high_risk(a);
  const std::int64_t now = unix_seconds_now();
  sql.insert_assessment.fresh()
      .bind(1, now)
      .bind(2, a.checkout_id)
      .bind(3, a.risk_score_pct)
      .bind(4, a.risk_category)
      .bind(5, text_list_json(a.reasons))
      .bind(6, a.recommended_action)
      .bind(7, a.whatsapp_recovery_message)
      .bind(8, std::int64_t{high_risk})
      .run();
  (high_risk ? sql.count_high_risk : sql.count_low_risk).fresh().run();
  if (!record.delivery_id.empty()) remember_delivery(sql, record.delivery_id, record.answer, now);
  return record.answer;
}

// Applies a change in a fixed order: repeated delivery, then age, then the rows. The product
// counter is adjusted by the net difference at the end.
ProductChangeOutcome SqliteLedger::apply_product_once(WriterStatements& sql,
                                                      const ProductChangeRecord& change) {
  if (!change.delivery_id.empty()) {
    Statement& seen = sql.find_delivery.fresh().bind(1, change.delivery_id);
    const bool repeated = seen.step();
    seen.reset();
    if (repeated) return ProductChangeOutcome::repeated;
    // Remembered before the age check, so a delivery that proves too old is also recorded, and
    // sending it again gives repeated instead of older. No answer text is needed, since only the
    // id is looked up here.
    remember_delivery(sql, change.delivery_id, {}, change.received_at);
  }
  if (!is_applicable(sql.product_versions.find(change.id), change.kind, change.changed_at)) {
    return ProductChangeOutcome::older;
  }
  // Recorded before the return below, so a store in memory also keeps what it needs to judge the
  // age of later changes.
  sql.product_versions.record(change.id, change.kind, change.changed_at, change.received_at);
  // The catalogue of a store in memory lives in the engine's index only.
  if (sql.caps) return ProductChangeOutcome::applied;
  std::int64_t difference = 0;
  const auto remove = [&](const std::string& id) {
    sql.remove_product.fresh().bind(1, id).run();
    // Counts the rows the DELETE really removed, so an id that is not in the table leaves the
    // difference alone.
    difference -= sqlite3_changes(sql.db.handle());
  };
  for (const std::string& id : change.superseded_ids) remove(id);
  if (change.record) {
    // An upsert reports one changed row whether it inserts or updates, so presence has to be asked
    // first, and after the superseded ids are gone. If one stored id is replaced by a new product,
    // the difference is -1 + 1 = 0 and the counter is not touched.
    Statement& kept = sql.product_kept.fresh().bind(1, change.record->product.id);
    if (!kept.step()) ++difference;
    kept.reset();
    bind_product(sql.upsert_product.fresh(), *change.record);
    sql.upsert_product.run();
  } else {
    // A change without a record is a removal of the product itself.
    remove(change.id);
  }
  if (difference != 0) sql.count_products.fresh().bind(1, difference).run();
  return ProductChangeOutcome::applied;
}

void SqliteLedger::insert_snapshot(WriterStatements& sql, const StoreSnapshot& s) {
  sql.insert_snapshot.fresh()
      .bind(1, s.snapshot_id)
      .bind(2, s.store_domain)
      .bind(3, static_cast<std::int64_t>(s.total_products_backed_up))
      .bind(4, static_cast<std::int64_t>(s.total_orders_backed_up))
      .bind(5, static_cast<std::int64_t>(s.archive_size_bytes))
      .bind(6, s.sha256_hash)
      .bind(7, s.created_at)
      .run();
  // Without caps the snapshot is complete with the row above. With them, the remaining fields go
  // into a second statement.
  if (!sql.caps) return;
  MemoryCaps& caps = *sql.caps;
  Statement& rest = caps.insert_receipt_rest.fresh()
                        .bind(1, static_cast<std::int64_t>(s.total_checkouts_backed_up))
                        .bind(2, static_cast<std::int64_t>(s.total_assessments_backed_up))
                        .bind(3, std::int64_t{s.encrypted})
                        .bind(4, s.location)
                        .bind(5, s.status);
  // Left unbound when the total is unknown, which SQLite stores as NULL and so keeps apart from a
  // total of zero.
  if (s.total_shopify_products_backed_up) {
    rest.bind(6, static_cast<std::int64_t>(*s.total_shopify_products_backed_up));
  }
  rest.run();
}

}  // namespace vantorell::ledger_internal
