/*
 * Takes the flows one at a time through check, match and start, each step running only if the one
 * before it succeeded. The caller's callback decides whether a flow reacts and supplies its
 * settings and variables. A failed start or an unexpected match error is logged as an error, and
 * the loop goes on to the next flow, so the caller gets no result back.
 */
#include "service/flow/each_flow.h"

#include "logger/logger.h"
#include "service/flow/check.h"

namespace service::flow {

void StartMatchingFlows(const ctx::Context& c, const TriggerDeps& deps, const std::string& projectId,
                        const service::cache::flow::Flows& flows, std::string_view logPrefix,
                        const errors::Error& notFlow, const std::string& userId, const TriggerType& triggerType,
                        const std::string& elementType, const MatchFn& match) {
  const ctx::Clock& clock = *deps.clock;
  // Debug records are built only when they are written.
  const bool debug = logger::IsLevelEnabled(5);
  for (const auto& flow : flows) {
    ctx::Context fc = logger::NewFlowContext(c, flow.ID);
    // each step makes at most one platform call, under a deadline of its own
    auto [checkCtx, checked] = deps.Call(fc);
    errors::Error refused = CheckFlow(checkCtx, *deps.dataClient, projectId, flow, clock);
    checked();
    if (refused) {
      if (debug)
        logger::WithContext(logger::NewErrorContext(fc, refused)).Debugf("{}: 流程={}. 检查流程", logPrefix, flow.ID);
      continue;
    }
    auto [matchCtx, matched] = deps.Call(fc);
    auto run = match(matchCtx, flow);
    matched();
    if (!run) {
      // errors::Is also sees notFlow behind a wrapping error. Not reacting is an ordinary outcome
      // and is logged only at debug level; other errors, such as a malformed event id in the
      // settings, are logged as errors.
      if (!errors::Is(run.error(), notFlow)) {
        logger::WithContext(logger::NewErrorContext(fc, run.error()))
            .Errorf("{}: 流程={}. 获取流程执行数据错误", logPrefix, flow.ID);
      } else if (debug) {
        logger::WithContext(logger::NewErrorContext(fc, run.error()))
            .Debugf("{}: 流程={}. 获取流程执行数据", logPrefix, flow.ID);
      }
      continue;
    }
    // The start uses run->settings, so the callback decides which settings the flow runs with.
    auto [startCtx, started] = deps.Call(fc);
    errors::Error err = StartFlowLicense(startCtx, *deps.client, projectId, userId, flow, run->settings, triggerType,
                                         elementType, run->variables, clock);
    started();
    if (err) {
      logger::WithContext(logger::NewErrorContext(fc, err))
          .Errorf("{}: 流程={}. 推进到下一阶段失败", logPrefix, flow.ID);
      continue;
    }
    if (debug) logger::WithContext(fc).Debugf("{}: 流程={}. 推进到下一阶段成功", logPrefix, flow.ID);
  }
}

}  // namespace service::flow
