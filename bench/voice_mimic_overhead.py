"""Cost of `synthesize_for_profile` itself: a usable, consented profile spoken
through an engine double that answers at once, beside calling the double's
`synthesize` directly. Prints the median per call of each and the difference.

    PYTHONPATH=build/python python3.12 bench/voice_mimic_overhead.py
"""
import statistics
import time

import bench_rows

from core.voice.voice_mimic import synthesize_for_profile
from core.voice.voice_profile import VoiceProfile

AUDIO = (b"RIFF" + b"\0" * 60, "audio/wav")


class Engine:
    enabled = True

    def synthesize(self, profile, text):
        return AUDIO


class Base:
    def synthesize(self, text):
        return b""

    def content_type(self):
        return "audio/wav"


def per_call(fn, n=20000, rounds=7):
    best = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best.append((time.perf_counter() - t) / n)
    return statistics.median(best)


def main():
    profile = VoiceProfile(profile_id="p", owner_user_id="u", org_id="o", display_name="n", consent_ack=True,
                           status="ready", embedding_ref="ref.wav")
    engine, base = Engine(), Base()
    assert synthesize_for_profile(profile, "hello", engine=engine, fallback_tts=base) == AUDIO
    direct = per_call(lambda: engine.synthesize(profile, "hello"))
    full = per_call(lambda: synthesize_for_profile(profile, "hello", engine=engine, fallback_tts=base))
    print(f"engine.synthesize directly      {direct * 1e6:8.2f} us/call")
    print(f"synthesize_for_profile           {full * 1e6:8.2f} us/call")
    print(f"overhead (goal under 20 us)      {(full - direct) * 1e6:8.2f} us/call")
    bench_rows.result("synthesize_for_profile, against the engine called directly", full * 1e6, direct * 1e6, "us")


if __name__ == "__main__":
    main()
