// Claim reconciliation: groups the claim (CLM) records of a batch by subject
// and predicate and says how the claims of each group stand to each other.
// Claims that agree on the object are duplicates; claims that disagree are
// resolved by update time, then confidence, then id, and the winner
// supersedes or contradicts each other claim. Only reads: the batch is not
// changed, nothing is stored, no state survives a call; safe on any thread.
#pragma once

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::reconcile {

using vesk::mirl::IRBatch;
using vesk::mirl::ReconcileReport;

// The added records (REL links and one STA record per resolved conflict, all
// of status inferred, fresh times) and the actions, in group order. Raises
// TypeError when the update times of a conflict group cannot be ordered (an
// absent update time).
ReconcileReport reconcile_ir(const IRBatch& batch);

}  // namespace vesk::reconcile
