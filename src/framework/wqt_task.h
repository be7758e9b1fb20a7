// The library's task type on the framework: CTask<void>, running a function object once.
#ifndef QUELON_FRAMEWORK_WQT_TASK_H
#define QUELON_FRAMEWORK_WQT_TASK_H

#include <functional>
#include <memory>
#include <utility>

#include "wqt_api.h"

namespace WQT {

template <>
class CTask<void> : public CTaskBase {
public:
    CTask(std::shared_ptr<ISession> session, std::function<void()> fn)
        : CTaskBase(std::move(session)), fn_(std::move(fn)) {}
    // The function object goes first, then the base.
    ~CTask() override { fn_ = nullptr; }

    void Do() override
    {
        CTaskBase::Do();
        if (fn_) fn_();
        CTaskBase::OnFinish();
    }

private:
    std::function<void()> fn_;
};

}  // namespace WQT

#endif
