// std::visit over several lambdas, one per alternative.
#pragma once

namespace kelvarin {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace kelvarin
