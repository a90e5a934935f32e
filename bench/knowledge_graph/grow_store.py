"""Grows a store through the public `remember` for the graph's timing runs.

    grow_store.py PATH N [--one-person NAME] [--people P] [--threads T]

The texts name about N/16 people (P with --people) (a skewed few named far more often than
the rest, as in real notes), 120 places (a few frequent), numbers and
dates, in one namespace; with --one-person every text names that person.
Set VESK_DB_POOL_SIZE=1 while growing.
"""

import argparse
import random
import sys
import threading
import time

from vesk_runtime import VeskRuntime
from vesk_runtime.public_api import remember

FIRST = ["Aaron", "Maya", "Lena", "Omar", "Priya", "Jonas", "Sofia", "Kenji", "Amara", "Diego", "Nina", "Tariq",
         "Elena", "Hugo", "Ines", "Marco", "Zara", "Felix", "Yara", "Leo", "Clara", "Ravi", "Mina", "Oscar",
         "Hana", "Pablo", "Rosa", "Samir", "Tessa", "Victor", "Wanda", "Xavier", "Yusuf", "Zoe", "Anton", "Bea",
         "Carlos", "Dina", "Emil", "Farah", "Gustav", "Helga", "Ivan", "Julia", "Karim", "Lotte", "Mateo",
         "Noor", "Olga", "Pia", "Quentin", "Rania", "Sven", "Tomas", "Uma", "Vera", "Wim", "Ximena", "Yann",
         "Zeynep", "Arjun", "Bruno", "Chloe", "Dario", "Esra", "Fiona", "Goran", "Hiro", "Isla", "Jamal"]
LAST = ["Chen", "Okafor", "Silva", "Novak", "Haddad", "Berg", "Rossi", "Tanaka", "Mensah", "Ortiz", "Kowalski",
        "Nguyen", "Schmidt", "Dubois", "Costa", "Ivanova", "Khan", "Larsen", "Moreau", "Park", "Quinn", "Reyes",
        "Sato", "Torres", "Ueda", "Varga", "Weber", "Yilmaz", "Zhou", "Abbott", "Brandt", "Castro", "Dahl",
        "Eriksen", "Fischer", "Garcia", "Holm", "Ito", "Jensen", "Keller", "Lind", "Meyer", "Nakamura",
        "Olsen", "Petrov", "Ricci", "Stein", "Thorne", "Ulrich", "Vidal", "Walsh", "Young", "Zeller", "Adler",
        "Bauer", "Cruz", "Diaz", "Engel", "Frank", "Gomez", "Hahn", "Iqbal", "Jung", "Koch", "Lopez", "Marsh",
        "Nolan", "Ortega", "Pohl", "Ruiz", "Sharma", "Tran", "Vogel", "Wolff", "Xu", "Yates", "Zimmer", "Ahmed",
        "Baker", "Cole", "Doyle", "Evans", "Ford", "Grant", "Hayes", "Irwin"]
PLACES = ["Lisbon", "Porto", "Madrid", "Berlin", "Paris", "Rome", "Vienna", "Prague", "Oslo", "Dublin", "Athens",
          "Warsaw", "Budapest", "Zurich", "Geneva", "Milan", "Naples", "Seville", "Valencia", "Munich", "Hamburg",
          "Cologne", "Lyon", "Marseille", "Nice", "Bordeaux", "Antwerp", "Ghent", "Utrecht", "Rotterdam",
          "Aarhus", "Bergen", "Tampere", "Turku", "Riga", "Tallinn", "Vilnius", "Krakow", "Gdansk", "Brno",
          "Graz", "Salzburg", "Ljubljana", "Zagreb", "Split", "Sofia", "Varna", "Bucharest", "Cluj", "Belgrade",
          "Skopje", "Tirana", "Valletta", "Nicosia", "Istanbul", "Izmir", "Ankara", "Cairo", "Tunis", "Rabat",
          "Dakar", "Accra", "Lagos", "Nairobi", "Kigali", "Lusaka", "Harare", "Durban", "Boston", "Denver",
          "Austin", "Seattle", "Portland", "Chicago", "Toronto", "Montreal", "Calgary", "Vancouver", "Havana",
          "Lima", "Quito", "Bogota", "Santiago", "Recife", "Salvador", "Manaus", "Cusco", "Osaka", "Kyoto",
          "Nagoya", "Sapporo", "Busan", "Seoul", "Taipei", "Manila", "Hanoi", "Jakarta", "Bandung", "Penang",
          "Chennai", "Mumbai", "Pune", "Delhi", "Dhaka", "Lahore", "Karachi", "Tehran", "Baku", "Tbilisi",
          "Yerevan", "Almaty", "Tashkent", "Perth", "Adelaide", "Hobart", "Auckland", "Wellington", "Suva",
          "Apia", "Nuuk"]
ACTS = ["met {p} at the market in {c}", "called {p} about the {n} invoices from {c}",
        "{p} moved to {c} in {m}", "had lunch with {p} in {c}", "{p} sent {n} photos of {c}",
        "{p} recommended a bakery in {c}", "{p} and I planned a trip to {c} for {m}",
        "{p} repaired {n} bicycles in {c}", "{p} prefers tea over coffee since {m}",
        "{p} works at the library in {c}"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]


def texts(n, person=None, seed=11, people_count=None):
    rng = random.Random(seed)
    pairs = sorted({(f, l) for f in FIRST for l in LAST})
    rng.shuffle(pairs)
    people = ["Aaron Chen"] + [f + " " + l for f, l in pairs if (f, l) != ("Aaron", "Chen")][: people_count or max(50, n // 16)]
    weights = [1.0 / (i + 1) ** 0.8 for i in range(len(people))]
    place_weights = [1.0 / (i + 1) for i in range(len(PLACES))]
    for i in range(n):
        p = person or rng.choices(people, weights)[0]
        c = rng.choices(PLACES, place_weights)[0]
        body = rng.choice(ACTS).format(p=p, c=c, n=rng.randint(2, 99), m=rng.choice(MONTHS))
        body = body[0].upper() + body[1:]
        lead = "Today I " + body[0].lower() + body[1:] if rng.random() < 0.03 else body
        yield "%s on %d %s %d (note %d)." % (lead, rng.randint(1, 28), rng.choice(MONTHS), 2000 + i % 25, i)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("path")
    ap.add_argument("n", type=int)
    ap.add_argument("--one-person")
    ap.add_argument("--people", type=int, help="how many people the texts name (at most %d)" % (len(FIRST) * len(LAST)))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--namespace", default="notes")
    args = ap.parse_args()
    items = list(texts(args.n, args.one_person, people_count=args.people))
    lock = threading.Lock()
    done = [0]
    t0 = time.time()
    with VeskRuntime(args.path) as rt:
        def work(k):
            for text in items[k::args.threads]:
                remember(rt, {"text": text, "namespace": args.namespace})
                with lock:
                    done[0] += 1
                    if done[0] % 2000 == 0:
                        print("%d in %.0f s" % (done[0], time.time() - t0), file=sys.stderr, flush=True)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(args.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print("grown %d in %.0f s" % (args.n, time.time() - t0), file=sys.stderr)


if __name__ == "__main__":
    main()
