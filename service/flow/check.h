// Whether one flow may start now: published, valid, enabled, not in the recycle bin and inside its
// time window. A flow whose end time has passed is marked invalid in the platform's flow store.
#pragma once

#include <string>

#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/entitys/flow.h"

namespace service::flow {

// No error: the flow may start. Otherwise the first refusal, naming the flow; time texts that do not
// parse are refusals too, whose errors keep the parse error behind them.
errors::Error CheckFlow(const ctx::Context& ctx, const apiclient::dataaccess::DataAquisitionClient& dataClient,
                        const std::string& projectID, const service::entitys::FlowSchema& flowInfo,
                        const ctx::Clock& clock = ctx::SystemClock());

}  // namespace service::flow
