#include "engine/pipeline/conversion_router.hpp"

namespace kavriconverter_lib::engine {

std::shared_ptr<ConversionControl> ConversionControl::create() {
    auto control = std::make_shared<ConversionControl>();
    control->status = std::make_shared<std::atomic<std::uint8_t>>(control_status::kCreated);
    control->progress = std::make_shared<std::atomic<std::uint32_t>>(0);
    control->current_frame = std::make_shared<std::atomic<std::uint32_t>>(0);
    control->cancel = std::make_shared<std::atomic<bool>>(false);
    control->pause = std::make_shared<std::atomic<bool>>(false);
    return control;
}

}  // namespace kavriconverter_lib::engine
