// Kernel names of the RBF method: the kernel table's names and the parsing of a name as a
// Python user would type it (trimmed and lower-cased as str.strip().lower() would).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rbf_core.hpp"
#include "core/unicode_text.hpp"

namespace pelumbra::core {

namespace {

// Names are matched by exact comparison after trimming and lower-casing, so each spelling here
// must be lower case. Seven rows cover five kernels, since two also accept spaces for underscores.
constexpr std::array<std::pair<std::string_view, RBFKernel>, 7> spellings{{
    {"gaussian", RBFKernel::Gaussian},
    {"multiquadric", RBFKernel::Multiquadric},
    {"inverse_multiquadric", RBFKernel::InverseMultiquadric},
    {"inverse multiquadric", RBFKernel::InverseMultiquadric},
    {"thin_plate_spline", RBFKernel::ThinPlateSpline},
    {"thin plate spline", RBFKernel::ThinPlateSpline},
    {"linear", RBFKernel::Linear},
}};

}  // namespace

std::optional<RBFKernel> rbf_kernel_from_id(std::uint32_t id) noexcept {
    // Ids must run from 0 without gaps: 4 gives Linear, 5 gives nullopt. The cast below would
    // accept any 32-bit value, so a new kernel must also raise rbf_kernel_count.
    if (id >= rbf_kernel_count) {
        return std::nullopt;
    }
    return static_cast<RBFKernel>(id);
}

std::string_view rbf_kernel_name(RBFKernel kernel) noexcept {
    switch (kernel) {
        case RBFKernel::Gaussian: return "gaussian";
        case RBFKernel::Multiquadric: return "multiquadric";
        case RBFKernel::InverseMultiquadric: return "inverse_multiquadric";
        case RBFKernel::ThinPlateSpline: return "thin_plate_spline";
        case RBFKernel::Linear: return "linear";
    }
    // Reached only by a value outside the enumerators, which the enum's fixed underlying type can
    // hold.
    return "gaussian";
}

Result<RBFKernel> parse_rbf_kernel(std::string_view name) {
    const std::string lowered = unicode_lower(trim_unicode_white_space(name));
    for (const auto& [spelling, kernel] : spellings) {
        if (lowered == spelling) {
            return kernel;
        }
    }
    // The message quotes the trimmed, lower-cased text, so " Cubic " is reported as 'cubic'. An
    // empty name also ends here.
    return fail(Message{"Unknown kernel type '" + lowered +
                        "'. Available: gaussian, multiquadric, inverse_multiquadric, "
                        "thin_plate_spline, linear"});
}

}  // namespace pelumbra::core
