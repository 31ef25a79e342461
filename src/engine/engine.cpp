#include "engine/engine.h"

namespace vantorell {

std::shared_ptr<const SuiteEngine> create_engine() {
  auto engine = std::make_shared<SuiteEngine>();
  engine->search_index = std::make_shared<AsyncLocked<InvertedIndex>>(build_index(demo_catalogue()));
  engine->cart_interceptor = std::make_shared<CartInterceptor>();
  engine->vault = std::make_shared<SnapshotVault>();
  engine->total_searches_executed = std::make_shared<AsyncLocked<std::uint64_t>>(0);
  return engine;
}

}  // namespace vantorell
