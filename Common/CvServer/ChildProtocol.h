// The child call channel between CvServer and its child process CvS2: one
// request message from the parent on the child's standard input, one reply
// on its standard output.
//
//   message: u32 body length (big-endian; the 4 bytes not counted), body
//   body fields: integer = u32 big-endian; boolean = integer 0 or 1;
//                string  = integer byte count, then that many UTF-8 bytes
//   request body: function id, then the function's arguments
//   reply body:   status, then the results (status 0) or one error string
#pragma once

#include <cstdint>

namespace Corv {

constexpr uint32_t kRpcLengthFieldSize = 4;
// A body above this size is refused as damaged, in either direction: the
// largest real message is a pair of directory names.
constexpr uint32_t kRpcMaxBodySize = 1024 * 1024;

enum ChildReplyStatus : uint32_t {
    kChildReplySuccess = 0,
    kChildReplyFailed = 1,
    kChildReplyNotFound = 2,
};

enum ChildFunctionId : uint32_t {
    kChildStart = 1,
    kChildStop = 2,
    kChildRefreshConfig = 3,
    kChildSetDataFileShare = 4,
    kChildPackageTraceData = 5,
    kChildLock = 6,
    kChildGetCaptureState = 7,
    kChildSetCaptureState = 8,
    kChildExit = 0xFFFFFFFFu,
};

}  // namespace Corv
