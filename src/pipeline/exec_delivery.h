// A rule's shell command run on a source file.
#pragma once

#include <memory>

#include "pipeline/delivery.h"

namespace dravel {

std::unique_ptr<Delivery> newExecDelivery();

}  // namespace dravel
