// Receiving files: "/upload" and "GET /api/received".
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "http/message.hpp"

namespace flitz::transfer {

class ReceivedList;  // defined in transfer/received_list.hpp

std::shared_ptr<ReceivedList> makeReceivedList();
http::Handler uploadHandler(std::shared_ptr<ReceivedList> list);
http::Handler receivedHandler(std::shared_ptr<ReceivedList> list);

}  // namespace flitz::transfer
