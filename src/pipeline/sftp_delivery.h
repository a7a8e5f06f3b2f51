// Upload of a source file to an SFTP server.
#pragma once

#include <memory>

#include "pipeline/delivery.h"

namespace dravel {

// Deferred while the server waits for its retry (the upload's session pool
// keeps that time); a delivered upload of a source whose fingerprint was
// owed gives the fingerprint of the bytes it sent.
std::unique_ptr<Delivery> newSftpDelivery();

}  // namespace dravel
