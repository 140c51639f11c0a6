#include "framework/api2/node.h"

namespace orvanta {
namespace api2 {

Node::~Node() = default;

}  // namespace api2
}  // namespace orvanta
