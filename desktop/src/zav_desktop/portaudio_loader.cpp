// PortAudio, opened on first use (zav_worker/lazy_library.h).
//
// Only the recording module's sound devices and the vocal-tract studio's
// playback use PortAudio; linked as usual, it and the ALSA, JACK and
// Berkeley DB libraries it brings along would be mapped and relocated in
// every process this program starts, every bounded computation child
// included. This file forwards each PortAudio function the program calls; a
// new caller of one not listed fails to link with that name undefined. When
// the library cannot be found, the call fails with LibraryUnavailable.
#include <portaudio.h>

#include "zav_worker/lazy_library.h"

namespace zav_desktop {

void* portaudio_function(const char* name) { return zav_worker::lazy_function("libportaudio.so.2", name); }

}  // namespace zav_desktop

#define ZAV_PORTAUDIO(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_desktop::portaudio_function, result, name, parameters, arguments)

// clang-format off
ZAV_PORTAUDIO(PaError, Pa_Initialize, (void), ())
ZAV_PORTAUDIO(PaError, Pa_Terminate, (void), ())
ZAV_PORTAUDIO(const char *, Pa_GetVersionText, (void), ())
ZAV_PORTAUDIO(const char *, Pa_GetErrorText, (PaError errorCode), (errorCode))
ZAV_PORTAUDIO(const PaHostErrorInfo *, Pa_GetLastHostErrorInfo, (void), ())
ZAV_PORTAUDIO(PaHostApiIndex, Pa_GetHostApiCount, (void), ())
ZAV_PORTAUDIO(PaHostApiIndex, Pa_GetDefaultHostApi, (void), ())
ZAV_PORTAUDIO(const PaHostApiInfo *, Pa_GetHostApiInfo, (PaHostApiIndex hostApi), (hostApi))
ZAV_PORTAUDIO(PaDeviceIndex, Pa_GetDeviceCount, (void), ())
ZAV_PORTAUDIO(PaDeviceIndex, Pa_GetDefaultInputDevice, (void), ())
ZAV_PORTAUDIO(const PaDeviceInfo *, Pa_GetDeviceInfo, (PaDeviceIndex device), (device))
ZAV_PORTAUDIO(PaError, Pa_IsFormatSupported,
              (const PaStreamParameters *inputParameters, const PaStreamParameters *outputParameters, double sampleRate),
              (inputParameters, outputParameters, sampleRate))
ZAV_PORTAUDIO(PaError, Pa_OpenStream,
              (PaStream **stream, const PaStreamParameters *inputParameters,
               const PaStreamParameters *outputParameters, double sampleRate, unsigned long framesPerBuffer,
               PaStreamFlags streamFlags, PaStreamCallback *streamCallback, void *userData),
              (stream, inputParameters, outputParameters, sampleRate, framesPerBuffer, streamFlags, streamCallback,
               userData))
ZAV_PORTAUDIO(PaError, Pa_SetStreamFinishedCallback,
              (PaStream *stream, PaStreamFinishedCallback *streamFinishedCallback), (stream, streamFinishedCallback))
ZAV_PORTAUDIO(const PaStreamInfo *, Pa_GetStreamInfo, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_StartStream, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_StopStream, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_AbortStream, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_CloseStream, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_IsStreamActive, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_IsStreamStopped, (PaStream *stream), (stream))
ZAV_PORTAUDIO(PaError, Pa_WriteStream, (PaStream *stream, const void *buffer, unsigned long frames),
              (stream, buffer, frames))
// clang-format on
