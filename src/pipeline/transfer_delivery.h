// Copy and move of a source file into a local directory. They differ only in
// their texts and their operation; a successful move ends the rule loop
// (the worker's part).
#pragma once

#include <memory>

#include "pipeline/delivery.h"

namespace dravel {

std::unique_ptr<Delivery> newCopyDelivery();
std::unique_ptr<Delivery> newMoveDelivery();

}  // namespace dravel
