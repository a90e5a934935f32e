"""A short tour of vesk's public memory API on ./vesk.db.

Three notes are remembered through a VeskRuntime, then a question is
recalled and packed into context, and the store's statistics are printed.
Running it again adds the notes again under new receipts; recall shows each
distinct text once.
"""
import json
import sys

from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import context, recall, remember

NOTES = [
    "Ada Lovelace wrote the first program for the Analytical Engine.",
    "Charles Babbage designed the Analytical Engine in London.",
    "Ada prefers green tea in the morning.",
]


def main(path="vesk.db"):
    with VeskRuntime(path) as rt:
        for note in NOTES:
            receipt = remember(rt, {"text": note, "namespace": "demo"})
            print("remembered", receipt["receipt_id"])
        question = {"query": "Who wrote the first program?", "namespace": "demo", "limit": 3}
        print(json.dumps(recall(rt, question), indent=2))
        print(context(rt, dict(question, max_chars=200))["context"])
        print(json.dumps(rt.store.get_stats(), indent=2, sort_keys=True))


if __name__ == "__main__":
    main(*sys.argv[1:])
