// What several commands' bodies share: the synonyms option, the store and the engine over it,
// and the vault options. Internal to main.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "engine/store_snapshots.h"
#include "main/cli.h"
#include "search/synonyms.h"

namespace vantorell::commands {

// --synonyms FILE, read before anything else: the set and its path, or (printed) why it
// cannot be used.
struct SynonymsOption {
  std::string path;
  std::shared_ptr<const SynonymSet> synonyms;  // null without --synonyms
};
std::optional<SynonymsOption> synonyms_option(const CommandArgs& args);
void apply_synonyms(SuiteEngine& engine, SynonymsOption option);

// `task`, with SIGHUP reloading the synonyms while it runs when a file was given (else
// SIGHUP keeps its default action).
asio::awaitable<void> with_synonym_reloads(std::shared_ptr<SuiteEngine> engine, bool reloads,
                                           asio::awaitable<void> task);

// --data, else VANTORELL_DATA; nothing for memory only.
std::optional<std::string> store_path(const CommandArgs& args);

// The engine over --data, else VANTORELL_DATA, else in memory, on the catalogue of
// --catalog when given. A catalogue file or a store that cannot be used is reported on one
// line before anything else happens, and nothing of it is imported. With a store, the file
// is read through once to check it, keeping none of its records, and again as it is stored:
// a large export is held as its bytes only. `load` says when the stored catalogue is indexed.
std::shared_ptr<SuiteEngine> engine_for(const CommandArgs& args,
                                        StoreCheck check_scope = StoreCheck::whole_file,
                                        CatalogueLoad load = CatalogueLoad::at_once);

// The engine of a command that takes orders in: their settings, and the kept model.
std::shared_ptr<SuiteEngine> order_engine_for(const CommandArgs& args,
                                              CatalogueLoad load = CatalogueLoad::at_once);

// Nothing was printed for what was not kept; the exit status says so.
int failed_to_store(const std::optional<StoreFailure>& failure);

// The variable's value; empty when it is unset.
std::string environment_text(const char* name);

// The vault options, defined in commands_snapshots.cpp.

// VANTORELL_VAULT_KEY, the passphrase of the vault's key; empty counts as unset.
std::optional<std::string> vault_passphrase();

// --vault when it names a folder, else "vault" beside the store file; nothing without either.
std::optional<std::string> vault_path(const CommandArgs& args);

// --vault s3://BUCKET/PREFIX: the object storage at --s3-endpoint (else Amazon S3 in
// AWS_REGION), with the keys of the environment. Nothing when --vault names no bucket; an
// error line and false when it names one that cannot be used.
bool remote_vault(const CommandArgs& args, std::optional<RemoteVault>& remote);

// Snapshots of the store file go to the vault from now on; without a store file there is
// nothing to keep. False when the vault cannot be used (the error line printed).
bool keep_snapshots(SuiteEngine& engine, const CommandArgs& args,
                    Snapshots::VaultUpload upload = Snapshots::VaultUpload::before_answer);

}  // namespace vantorell::commands
