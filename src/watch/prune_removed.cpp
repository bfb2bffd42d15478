#include "watch/prune_removed.h"

namespace docferry::watch {

void PruneRemoved(const pipeline::PipelineConfig&, const std::vector<GoneDocument>&, ui::Printer&) {}

}  // namespace docferry::watch
