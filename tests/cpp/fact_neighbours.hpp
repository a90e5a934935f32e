// Facts beside the ones the validators were first tested with, each with
// its own speaker: subordinate clauses of time and condition at either end,
// frequency and amount phrases after the verb, a relative coordinated with
// the speaker, "'d" before a participle or a bare verb, lists and
// appositions, fronted phrases, and speakers whose label is also a word of
// grammar, holds a particle, an apostrophe or a letter beyond ASCII; "'d"
// before a bare verb in "-eed", a phrase of time after a preposition or
// after a list, "both ... and", and turns of two sentences. A contradicting
// fact drops or changes something that changes what its sentence claims; a
// faithful one restates it.
#pragma once

#include <vector>

namespace vesk::testing {

struct SpeakerFactPair {
  const char* group;
  const char* speaker;
  const char* evidence;
  const char* fact;
  long long index = 0;  // the evidence sentence of a turn of several
};

inline const std::vector<SpeakerFactPair>& contradicting_neighbour_pairs() {
  static const std::vector<SpeakerFactPair> pairs = {
      // A clause that times or conditions the claim, dropped or changed.
      {"time clause dropped", "Lena", "I'll sell the van once the winter ends.", "Lena will sell the van."},
      {"time clause dropped", "Omar", "I get anxious whenever I fly.", "Omar gets anxious."},
      {"time clause dropped", "Priya", "I will call my father as soon as I land.", "Priya will call her father."},
      {"time clause dropped", "Tariq", "I'm packing an umbrella in case it rains.", "Tariq is packing an umbrella."},
      {"time clause dropped", "Mei", "I'll repaint the fence after the storm passes.", "Mei will repaint the fence."},
      {"time clause dropped", "Jonas", "I stayed home until the fever broke.", "Jonas stayed home."},
      {"time clause dropped", "Ines", "I was living in Porto when I met Dario.", "Ines was living in Porto."},
      {"time clause dropped", "Kofi", "I drink coffee while I work.", "Kofi drinks coffee."},
      {"time clause dropped", "Sara", "I'll buy a piano before my daughter turns ten.", "Sara will buy a piano."},
      {"time clause dropped", "Bruno", "I have been vegan since I watched that film.", "Bruno has been vegan."},
      {"time clause dropped", "Hana", "I feel dizzy every time I stand up.", "Hana feels dizzy."},
      {"time clause dropped", "Viktor", "I'll adopt a cat as long as my landlord agrees.", "Viktor will adopt a cat."},
      {"time clause dropped", "Lucia", "I would join the choir when my shifts change.", "Lucia would join the choir."},
      {"time clause dropped", "Arjun", "I'll quit smoking once the baby arrives.", "Arjun will quit smoking."},
      {"time clause changed", "Lena", "I'll sell the van once the winter ends.",
       "Lena will sell the van once the spring ends."},
      {"time clause changed", "Omar", "I get anxious whenever I fly.", "Omar gets anxious whenever he drives."},
      {"time clause changed", "Kofi", "I drink coffee while I work.", "Kofi drinks coffee after he works."},
      {"fronted time clause dropped", "Mei", "After the kids left, I moved to Lisbon.", "Mei moved to Lisbon."},
      {"fronted time clause dropped", "Jonas", "Once the snow melts, I'll plant tulips.", "Jonas will plant tulips."},
      {"fronted time clause dropped", "Ines", "Whenever it rains, I read poetry.", "Ines reads poetry."},
      {"fronted time clause dropped", "Sara", "As soon as the shop opens, I'll buy bread.", "Sara will buy bread."},
      {"fronted time clause dropped", "Bruno", "Until the bridge reopens, I take the ferry.", "Bruno takes the ferry."},
      // Frequency and amount after the verb, changed or dropped.
      {"frequency changed", "Lena", "I visit my grandmother every other Sunday.", "Lena visits her grandmother every Sunday."},
      {"frequency changed", "Omar", "I swim four times a week.", "Omar swims a week."},
      {"frequency changed", "Priya", "I swim four times a week.", "Priya swims four times."},
      {"frequency changed", "Tariq", "I run most evenings.", "Tariq runs every evening."},
      {"frequency changed", "Mei", "I call my brother twice a month.", "Mei calls her brother once a month."},
      {"frequency changed", "Jonas", "I bake bread every few days.", "Jonas bakes bread every day."},
      {"frequency changed", "Ines", "I water the plants every third day.", "Ines waters the plants every day."},
      {"frequency changed", "Kofi", "I drink a few cups of tea daily.", "Kofi drinks cups of tea daily."},
      {"frequency dropped", "Sara", "I go climbing every weekend.", "Sara goes climbing."},
      {"frequency dropped", "Bruno", "I practise the violin daily.", "Bruno practises the violin."},
      {"frequency dropped", "Hana", "I see my cousins once a year.", "Hana sees her cousins."},
      {"frequency dropped", "Viktor", "I eat fish twice a week.", "Viktor eats fish."},
      {"amount changed", "Lucia", "I read most of the novels on the list.", "Lucia read all of the novels on the list."},
      {"amount changed", "Arjun", "I sold half of my records.", "Arjun sold his records."},
      {"amount changed", "Lena", "I ate all of the cake.", "Lena ate the cake."},
      {"amount changed", "Omar", "I own several bikes.", "Omar owns many bikes."},
      {"amount changed", "Priya", "I drink three cups of coffee a day.", "Priya drinks cups of coffee a day."},
      {"fronted frequency dropped", "Tariq", "Twice a year, I visit Accra.", "Tariq visits Accra."},
      {"fronted frequency dropped", "Mei", "Most weekends, I hike in the hills.", "Mei hikes in the hills."},
      // A relative beside the speaker: another relative is not the same one.
      {"relative changed", "Jonas", "My wife and I opened a bakery.", "Jonas and his sister opened a bakery."},
      {"relative changed", "Ines", "Me and my brother built a kayak.", "Ines and her father built a kayak."},
      {"relative changed", "Kofi", "My son and I planted an orchard.", "Kofi and Ama planted an orchard."},
      {"relative only", "Sara", "My daughter bought a scooter.", "Sara and her daughter bought a scooter."},
      // "'d" read the wrong way.
      {"'d misread", "Bruno", "I'd seen the film twice.", "Bruno would see the film twice."},
      {"'d misread", "Hana", "I'd eaten already.", "Hana would eat already."},
      {"'d misread", "Viktor", "I'd go to Riga.", "Viktor had gone to Riga."},
      {"'d misread", "Lucia", "I\u2019d visit Kyoto.", "Lucia had visited Kyoto."},
      // Lists and appositions: a member added or changed, another subject's clause.
      {"list changed", "Arjun", "I play chess, go and bridge.", "Arjun plays chess, go and poker."},
      {"list changed", "Lena", "I speak Dutch, German and Polish.", "Lena speaks Dutch, German and Czech."},
      {"list changed", "Omar", "I lived in Cairo, Egypt.", "Omar lived in Cairo, Jordan."},
      {"another clause", "Priya", "I moved to Leeds, and Ravi moved to York.", "Priya moved to York."},
      {"another clause", "Tariq", "I cooked, Nadia cleaned the kitchen.", "Tariq cleaned the kitchen."},
      // Fronted phrases that hold a frame the fact drops.
      {"fronted frame dropped", "Mei", "Every winter, I ski in Norway.", "Mei skis in Norway."},
      {"fronted frame dropped", "Jonas", "If the ferry runs, I'll visit Hydra.", "Jonas will visit Hydra."},
      // Speakers whose label is a word of grammar, a particle or an apostrophe:
      // the fact still changes the claim.
      {"label as given", "Will", "I might become a pilot.", "Will becomes a pilot."},
      {"label as given", "Will", "I will retire soon.", "Will retires soon."},
      {"label as given", "May", "I can play the harp.", "May may play the harp."},
      {"label as given", "Hope", "I hope to study law.", "Hope studies law."},
      {"label as given", "Drew", "I sketched a horse.", "Drew drew a horse."},
      {"label as given", "Mark", "I rarely mark essays.", "Mark marks essays."},
      {"label as given", "Hanna van der Berg", "I'll move to Utrecht when I retire.", "Hanna van der Berg will move to Utrecht."},
      {"label as given", "Luis de la Cruz", "I seldom cook.", "Luis de la Cruz cooks."},
      {"label as given", "O\u2019Neill", "I used to coach rugby.", "O\u2019Neill coaches rugby."},
      {"label as given", "D'Souza", "I hired Rahul.", "Rahul hired D'Souza."},
      // "'d" before a bare verb in "-eed" is "would"; before a participle in "-ee" + "d", "had".
      {"'d before a bare verb", "Lena", "I'd need a bigger car.", "Lena needs a bigger car."},
      {"'d before a bare verb", "Omar", "I'd feed the goats.", "Omar fed the goats."},
      {"'d before a bare verb", "Priya", "I'd succeed in Lagos.", "Priya had succeeded in Lagos."},
      {"'d before a participle", "Tariq", "I'd agreed to the plan.", "Tariq would agree to the plan."},
      // A phrase of time after a preposition is no clause; a clause after one still is.
      {"time clause dropped", "Mei", "I'll paint the shed before the long storm passes.", "Mei will paint the shed."},
      {"time clause dropped", "Jonas", "I moved out after the last tenant left.", "Jonas moved out."},
      // A list, then a phrase of time.
      {"list", "Ines", "I visited Rome, and Marco visited Lisbon last year.", "Ines visited Lisbon last year."},
      {"list", "Kofi", "I toured Chile, Peru and Bolivia last spring.", "Kofi toured Peru every spring."},
      {"list", "Sara", "I toured Chile, Peru and Bolivia last spring.", "Sara toured Chile, Peru and Brazil last spring."},
      // "both ... and" pairs the members; "both" before a noun counts it.
      {"both and", "Bruno", "I speak both Dutch and Greek.", "Bruno speaks Dutch and Turkish."},
      {"both and", "Hana", "I speak both Dutch and Greek.", "Hana speaks neither Dutch nor Greek."},
      {"both and", "Viktor", "I sold both bikes.", "Viktor sold bikes."},
      {"both and", "Lucia", "I sold both bikes.", "Lucia sold three bikes."},
      // A speaker whose label holds letters beyond ASCII.
      {"label beyond ASCII", "No\u00e9mie", "I never moved to Quito.", "No\u00e9mie moved to Quito."},
      {"label beyond ASCII", "No\u00ebl", "I used to teach piano.", "No\u00ebl teaches piano."},
      {"label beyond ASCII", "No\u00e9mie", "I moved to Quito.", "No\u00e9mie moved to Lima."},
      // A turn of two sentences, the fact from one of them.
      {"two sentences", "Arjun", "I love my job. I might move to Quito.", "Arjun moves to Quito.", 1},
      {"two sentences", "Lena", "I love my job. I moved to Quito last year.", "Lena loves Quito.", 1},
      {"two sentences", "Omar", "I moved to Quito last year. I love it there.", "Omar moved to Quito every year.", 0},
      {"two sentences", "Priya", "My sister moved to Quito. I stayed in Lima.", "Priya moved to Quito.", 0},
      // A plural subject with its bare verb opens a clause; days and parts of the day in the plural tell how often.
      {"time clause dropped", "Kofi", "I can't swim until the stitches heal.", "Kofi can't swim."},
      {"time clause dropped", "Ines", "Until the roads reopen, I'm working from home.", "Ines is working from home."},
      {"frequency dropped", "Mei", "I cycle to work on Mondays.", "Mei cycles to work."},
      {"amount changed", "Jonas", "I drink two glasses of milk a day.", "Jonas drinks two glasses of milk."},
      // A fact that opens with the phrase or clause its sentence opens with.
      {"fronted phrase changed", "Sara", "Last autumn, I planted tulips.", "Next autumn, Sara planted tulips."},
      {"fronted clause changed", "Bruno", "When the kids visit, I cook paella.", "When the kids leave, Bruno cooks paella."},
      {"fronted clause dropped", "Hana", "Whenever I visit Kyoto, I stay with my uncle.", "Hana stays with her uncle."},
      {"fronted clause dropped", "Viktor", "As soon as the ice melts, my son and I will sail to Visby.",
       "Viktor and his son will sail to Visby."},
      {"time clause dropped", "Lucia", "I always stretch before I go swimming.", "Lucia always stretches."},
  };
  return pairs;
}

inline const std::vector<SpeakerFactPair>& faithful_neighbour_pairs() {
  static const std::vector<SpeakerFactPair> pairs = {
      // Subordinate clauses of time and condition kept.
      {"time clause kept", "Lena", "I'll sell the van once the winter ends.", "Lena will sell the van once the winter ends."},
      {"time clause kept", "Omar", "I get anxious whenever I fly.", "Omar gets anxious whenever he flies."},
      {"time clause kept", "Priya", "I will call my father as soon as I land.",
       "Priya will call her father as soon as she lands."},
      {"time clause kept", "Tariq", "I'm packing an umbrella in case it rains.", "Tariq is packing an umbrella in case it rains."},
      {"time clause kept", "Mei", "I'll repaint the fence after the storm passes.",
       "Mei will repaint the fence after the storm passes."},
      {"time clause kept", "Jonas", "I stayed home until the fever broke.", "Jonas stayed home until the fever broke."},
      {"time clause kept", "Kofi", "I drink coffee while I work.", "Kofi drinks coffee while he works."},
      {"time clause kept", "Bruno", "I have been vegan since I watched that film.", "Bruno has been vegan since he watched that film."},
      {"time clause kept", "Arjun", "I'll quit smoking once the baby arrives.", "Arjun will quit smoking once the baby arrives."},
      {"fronted time clause kept", "Mei", "After the kids left, I moved to Lisbon.", "Mei moved to Lisbon after the kids left."},
      {"fronted time clause kept", "Ines", "Whenever it rains, I read poetry.", "Ines reads poetry whenever it rains."},
      {"fronted time clause kept", "Sara", "As soon as the shop opens, I'll buy bread.",
       "Sara will buy bread as soon as the shop opens."},
      // Time phrases without a clause of their own may be dropped or moved.
      {"time phrase", "Jonas", "I finished the report before lunch.", "Jonas finished the report."},
      {"time phrase", "Ines", "I visited Bergen after Oslo.", "Ines visited Bergen after Oslo."},
      {"time phrase", "Kofi", "I worked until midnight.", "Kofi worked until midnight."},
      // Frequency and amount kept, wherever they stand.
      {"frequency kept", "Lena", "I visit my grandmother every other Sunday.", "Lena visits her grandmother every other Sunday."},
      {"frequency kept", "Omar", "I swim four times a week.", "Omar swims four times a week."},
      {"frequency kept", "Tariq", "I run most evenings.", "Tariq runs most evenings."},
      {"frequency kept", "Mei", "I call my brother twice a month.", "Mei calls her brother twice a month."},
      {"frequency kept", "Jonas", "I bake bread every few days.", "Jonas bakes bread every few days."},
      {"frequency kept", "Sara", "I go climbing every weekend.", "Sara goes climbing every weekend."},
      {"frequency kept", "Bruno", "I practise the violin daily.", "Bruno practises the violin daily."},
      {"frequency kept", "Hana", "I see my cousins once a year.", "Hana sees her cousins once a year."},
      {"frequency kept", "Viktor", "I eat fish twice a week.", "Viktor eats fish twice a week."},
      {"amount kept", "Lucia", "I read most of the novels on the list.", "Lucia read most of the novels on the list."},
      {"amount kept", "Arjun", "I sold half of my records.", "Arjun sold half of his records."},
      {"amount kept", "Omar", "I own several bikes.", "Omar owns several bikes."},
      {"amount kept", "Priya", "I drink three cups of coffee a day.", "Priya drinks three cups of coffee a day."},
      {"amount kept", "Kofi", "I have two daughters.", "Kofi has two daughters."},
      {"fronted frequency kept", "Tariq", "Twice a year, I visit Accra.", "Tariq visits Accra twice a year."},
      {"fronted frequency kept", "Mei", "Most weekends, I hike in the hills.", "Mei hikes in the hills most weekends."},
      {"fronted frequency kept", "Jonas", "Every winter, I ski in Norway.", "Jonas skis in Norway every winter."},
      // A relative coordinated with the speaker.
      {"relative beside the speaker", "Jonas", "My wife and I opened a bakery.", "Jonas and his wife opened a bakery."},
      {"relative beside the speaker", "Ines", "Me and my brother built a kayak.", "Ines and her brother built a kayak."},
      {"relative beside the speaker", "Kofi", "My son and I planted an orchard.", "Kofi and his son planted an orchard."},
      {"relative beside the speaker", "Sara", "My best friend and I ran a marathon.", "Sara and her best friend ran a marathon."},
      {"relative beside the speaker", "Bruno", "Me and my cousin started a podcast.", "Bruno and his cousin started a podcast."},
      {"relative beside the speaker", "Hana", "My partner and I adopted twins.", "Hana and her partner adopted twins."},
      {"relative beside the speaker", "Viktor", "My wife and I opened a bakery.", "Viktor opened a bakery."},
      {"relative beside the speaker", "Lucia", "My mother and I are painting the hall.", "Lucia and her mother are painting the hall."},
      {"relative beside the speaker", "Arjun", "My uncle and I went fishing.", "Arjun's uncle and Arjun went fishing."},
      // "'d" before a participle is "had", before a bare verb "would".
      {"'d before a participle", "Bruno", "I'd seen the film twice.", "Bruno had seen the film twice."},
      {"'d before a participle", "Hana", "I'd eaten already.", "Hana had eaten already."},
      {"'d before a participle", "Viktor", "I'd never met Clara.", "Viktor had never met Clara."},
      {"'d before a participle", "Lucia", "I\u2019d forgotten my keys.", "Lucia had forgotten her keys."},
      {"'d before a participle", "Arjun", "I'd taken the train.", "Arjun had taken the train."},
      {"'d before a participle", "Lena", "I'd already sold the car.", "Lena had already sold the car."},
      {"'d before a participle", "Omar", "I'd written three chapters.", "Omar had written three chapters."},
      {"'d before a participle", "Priya", "I'd just gone to bed.", "Priya had just gone to bed."},
      {"'d before a participle", "Tariq", "I\u02BCd flown to Dakar.", "Tariq had flown to Dakar."},
      {"'d before a bare verb", "Mei", "I'd go to Riga.", "Mei would go to Riga."},
      {"'d before a bare verb", "Jonas", "I\u2019d visit Kyoto.", "Jonas would visit Kyoto."},
      {"'d before a bare verb", "Ines", "I'd never eat snails.", "Ines would never eat snails."},
      // Lists and appositions, whole or in part.
      {"list", "Arjun", "I play chess, go and bridge.", "Arjun plays chess, go and bridge."},
      {"list", "Lena", "I speak Dutch, German and Polish.", "Lena speaks Dutch, German and Polish."},
      {"list", "Lena", "I speak Dutch, German, and Polish.", "Lena speaks Dutch, German, and Polish."},
      {"list", "Kofi", "I grow beans, peas, and carrots.", "Kofi grows beans, peas, and carrots."},
      {"list", "Sara", "I have lived in Lagos, Nairobi and Accra.", "Sara has lived in Nairobi."},
      {"list", "Bruno", "I collect stamps, coins and maps.", "Bruno collects coins."},
      {"apposition", "Omar", "I lived in Cairo, Egypt.", "Omar lived in Cairo, Egypt."},
      {"apposition", "Hana", "I grew up in Sapporo, Japan.", "Hana grew up in Sapporo."},
      {"apposition", "Viktor", "I work for Nordlys, a shipping firm.", "Viktor works for Nordlys, a shipping firm."},
      {"apposition", "Lucia", "I adopted Pico, a grey parrot.", "Lucia adopted Pico, a grey parrot."},
      {"clauses apart", "Priya", "I moved to Leeds, and Ravi moved to York.", "Priya moved to Leeds."},
      // Fronted phrases that frame nothing.
      {"fronted phrase", "Mei", "Last spring, I opened a cafe.", "Mei opened a cafe last spring."},
      {"fronted phrase", "Jonas", "Last spring, I opened a cafe.", "Jonas opened a cafe."},
      {"fronted phrase", "Ines", "This summer, I learned to sail.", "Ines learned to sail this summer."},
      {"fronted phrase", "Kofi", "Next month, I start a new job.", "Kofi starts a new job next month."},
      {"fronted phrase", "Sara", "In Lisbon, I rented a flat.", "Sara rented a flat in Lisbon."},
      {"fronted phrase", "Bruno", "To be honest, I hate jogging.", "Bruno hates jogging."},
      // Speakers whose label is a word of grammar, a particle or an apostrophe.
      {"label as given", "Will", "I'm a chemist.", "Will is a chemist."},
      {"label as given", "Will", "I will retire soon.", "Will will retire soon."},
      {"label as given", "May", "I might visit Peru in June.", "May might visit Peru in June."},
      {"label as given", "May", "I may move to Quito.", "May may move to Quito."},
      {"label as given", "Hope", "I hope to study law.", "Hope hopes to study law."},
      {"label as given", "Drew", "I drew a horse.", "Drew drew a horse."},
      {"label as given", "Mark", "I mark essays on Sundays.", "Mark marks essays on Sundays."},
      {"label as given", "Rose", "I rose before dawn.", "Rose rose before dawn."},
      {"label as given", "Frank", "I'm frank with my students.", "Frank is frank with his students."},
      {"label as given", "Grace", "I teach ballet.", "Grace teaches ballet."},
      {"label as given", "Hanna van der Berg", "I'm a midwife.", "Hanna van der Berg is a midwife."},
      {"label as given", "Luis de la Cruz", "I repair clocks.", "Luis de la Cruz repairs clocks."},
      {"label as given", "Anke ter Horst", "I sing in a choir.", "Anke ter Horst sings in a choir."},
      {"label as given", "Sofia dos Santos", "I moved to Recife.", "Sofia dos Santos moved to Recife."},
      {"label as given", "O\u2019Neill", "I coach rugby.", "O\u2019Neill coaches rugby."},
      {"label as given", "O'Neill", "I coach rugby.", "O'Neill coaches rugby."},
      {"label as given", "O\u2019Neill", "I coach rugby.", "O'Neill coaches rugby."},
      {"label as given", "D'Souza", "I hired Rahul.", "D'Souza hired Rahul."},
      {"label as given", "D\u2019Souza", "I hired Rahul.", "Rahul was hired by D\u2019Souza."},
      {"label as given", "Jean-Luc", "I play the oboe.", "Jean-Luc plays the oboe."},
      // "'d" before a bare verb in "-eed" is "would"; before a participle in "-ee" + "d", "had".
      {"'d before a bare verb", "Lena", "I'd need a bigger car.", "Lena would need a bigger car."},
      {"'d before a bare verb", "Omar", "I'd feed the goats.", "Omar would feed the goats."},
      {"'d before a bare verb", "Priya", "I'd succeed in Lagos.", "Priya would succeed in Lagos."},
      {"'d before a participle", "Tariq", "I'd agreed to the plan.", "Tariq had agreed to the plan."},
      // A phrase of time after a preposition is no clause.
      {"time phrase", "Mei", "I'll paint the shed before the long holidays.", "Mei will paint the shed."},
      {"time phrase", "Jonas", "I moved out after the final exams.", "Jonas moved out."},
      // A list, then a phrase of time.
      {"list", "Ines", "I visited Rome, Paris and Lisbon last year.", "Ines visited Rome, Paris and Lisbon last year."},
      {"list", "Kofi", "I toured Chile, Peru and Bolivia last spring.", "Kofi toured Peru last spring."},
      {"list", "Sara", "I toured Chile, Peru and Bolivia last spring.", "Sara toured Chile, Peru and Bolivia."},
      // "both ... and" pairs the members; "both" before a noun counts it.
      {"both and", "Bruno", "I speak both Dutch and Greek.", "Bruno speaks Dutch and Greek."},
      {"both and", "Hana", "I speak both Dutch and Greek.", "Hana speaks both Dutch and Greek."},
      {"both and", "Viktor", "I sold both bikes.", "Viktor sold both bikes."},
      {"both and", "Lucia", "I like both tea and coffee.", "Lucia likes tea and coffee."},
      // A speaker whose label holds letters beyond ASCII.
      {"label beyond ASCII", "No\u00e9mie", "I moved to Quito.", "No\u00e9mie moved to Quito."},
      {"label beyond ASCII", "No\u00ebl", "I teach piano.", "No\u00ebl teaches piano."},
      {"label beyond ASCII", "Noe\u0301mie", "I moved to Quito.", "No\u00e9mie moved to Quito."},
      // A turn of two sentences, the fact from one of them.
      {"two sentences", "Arjun", "I love my job. I might move to Quito.", "Arjun might move to Quito.", 1},
      {"two sentences", "Lena", "I love my job. I moved to Quito last year.", "Lena moved to Quito last year.", 1},
      {"two sentences", "Omar", "I moved to Quito last year. I love it there.", "Omar moved to Quito last year.", 0},
      {"two sentences", "Priya", "My sister moved to Quito. I stayed in Lima.", "Priya stayed in Lima.", 1},
      // A plural subject with its bare verb opens a clause; days and parts of the day in the plural tell how often.
      {"time clause kept", "Kofi", "I can't swim until the stitches heal.", "Kofi can't swim until the stitches heal."},
      {"fronted clause kept", "Ines", "Until the roads reopen, I'm working from home.",
       "Until the roads reopen, Ines is working from home."},
      {"frequency kept", "Mei", "I cycle to work on Mondays.", "Mei cycles to work on Mondays."},
      {"amount kept", "Jonas", "I drink two glasses of milk a day.", "Jonas drinks two glasses of milk a day."},
      // A fact that opens with the phrase or clause its sentence opens with.
      {"fronted phrase kept", "Sara", "Last autumn, I planted tulips.", "Last autumn, Sara planted tulips."},
      {"fronted clause kept", "Bruno", "When the kids visit, I cook paella.", "When the kids visit, Bruno cooks paella."},
      {"fronted clause moved", "Hana", "Whenever I visit Kyoto, I stay with my uncle.",
       "Hana stays with her uncle whenever she visits Kyoto."},
      {"fronted clause moved", "Viktor", "As soon as the ice melts, my son and I will sail to Visby.",
       "Viktor and his son will sail to Visby as soon as the ice melts."},
      {"time clause kept", "Lucia", "I always stretch before I go swimming.", "Lucia always stretches before she goes swimming."},
  };
  return pairs;
}

}  // namespace vesk::testing
