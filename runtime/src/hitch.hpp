// Hitch reports: log lines for steps that took unusually long, with one threshold for the whole
// runner (PS2_HITCH_LOG).
#pragma once

namespace ps2::hitch {

// The threshold in milliseconds, 0 when hitch reports are off; read once, safe from any thread.
double threshold_ms();
// threshold_ms() > 0.
bool on();
// Processor time the calling thread has used so far (kernel plus user), in milliseconds; 0 when
// the system cannot tell.
double thread_cpu_ms();
// The threshold a PS2_HITCH_LOG value gives (null: unset): unset or empty 0, a number above 1 that
// number, anything else (1, "on", text that is no number) 30.
double threshold_from(const char *value);

// The four parts of the last presentation in milliseconds: flush, acquire, submit and present.
struct PictureTimes {
    double flush_ms = 0.0;
    double acquire_ms = 0.0;
    double submit_ms = 0.0;
    double present_ms = 0.0;
};
// Window thread only; zeros until the GPU renderer presents (it fills them).
PictureTimes &picture_times();

// The blocking step of presentation under way (null: none) and when it began, so that a report
// made while it blocks can name it. Set and cleared by the GPU renderer; read from any thread.
void set_present_stage(const char *stage);
const char *present_stage(double &started_ms);

}  // namespace ps2::hitch
