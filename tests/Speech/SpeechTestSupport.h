#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>

// Runs a task to its end in a nested event loop and returns its result, rethrowing what it
// threw (QCoro::waitFor alone would never return from a task that throws).
template <typename T> T await(QCoro::Task<T> task) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    QCoro::waitFor([&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
    }());
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}
