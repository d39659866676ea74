/*
 * Runs one job on the worker thread, then the after-job and before-exit callbacks on the main
 * thread through Synchronize, and ends Execute with the job's exception so the base thread records
 * it. LastErrorCode and LastErrorMessage are reset first, and a job that raised without setting
 * them gets -1 and the exception's text.
 */
#include "foundation/uDoJobThread.h"

std::shared_ptr<TDoJobThread2> TDoJobThread2::Create(bool CreateSuspended)
{
    std::shared_ptr<TDoJobThread2> t(new TDoJobThread2());
    if (!CreateSuspended) t->Start();
    return t;
}

void TDoJobThread2::Execute()
{
    LastErrorCode = 0;
    LastErrorMessage.clear();
    std::exception_ptr jobError;
    if (DoJobProc) {
        try {
            DoJobProc(this, Data);
        } catch (...) {
            jobError = std::current_exception();
            // A job that raised must never read as a success.
            if (LastErrorCode == 0) {
                LastErrorCode = -1;
                if (LastErrorMessage.empty()) {
                    try {
                        // Rethrows the exception being handled, only to read its message by type.
                        throw;
                    } catch (const std::exception& e) {
                        LastErrorMessage = e.what();
                    } catch (...) {
                        LastErrorMessage = "Unknown exception";
                    }
                }
            }
        }
    }
    std::exception_ptr afterError;
    if (!Terminated() && AfterDoJobProc) {
        try {
            Synchronize([this] { AfterDoJobProc(this, Data); });
        } catch (...) {
            // The exit callback still runs: the owner cleans up there.
            afterError = std::current_exception();
        }
    }
    // Runs whether or not the job raised, the after-job callback failed or the thread was
    // terminated.
    if (BeforeExitProc) Synchronize([this] { BeforeExitProc(this, Data); });
    // The job's own exception wins over one from the after-job callback.
    if (jobError) std::rethrow_exception(jobError);
    if (afterError) std::rethrow_exception(afterError);
}
