// Facts about a named speaker written in one sitting, before the validators
// were run on them, and kept as written: years and ages before the subject,
// phrases that hedge or condition a claim with or without a comma, at the
// front, the end or in the middle, phrases of place, time, help or a list's
// continuation beside a claim, and signs of amounts written as words ("in
// the red", "below zero", "a loss of", "overdrawn", "down"). A second
// sitting, written after the validators had been run on the first rows,
// follows each list. A contradicting fact drops or changes something that
// changes what its sentence claims; a faithful one restates it.
#pragma once

#include <vector>

namespace vesk::testing {

// One sentence in a speaker's own words, paired with a third-person fact about that speaker. The
// row holds no expected verdict; that comes only from which of the two lists it sits in, so moving
// a row between lists reverses its meaning. The rows are filled by position and all four members
// have the same type, so two swapped strings still compile, and a row with only three strings
// compiles too and leaves the last member null. Keep the member order and give four strings in
// every row.
struct HeldOutFactRow {
  // Label for the kind of change or phrasing the row stands for. It is neither unique nor a
  // verdict: many rows share a label, and "second sitting" appears in both lists, where it tells
  // when a row was written and not what was altered. To report a single row, show the evidence and
  // the fact beside the label.
  const char* group;
  // Name that stands in for "I", "me" or "my" when the evidence is turned into the fact. It is
  // spelled as the fact spells it, without the possessive ending: the speaker is "Tariq" while the
  // fact has "Tariq's account". The name can't serve as a key, since Amal has two rows in one list
  // and Meera and Osman appear in both.
  const char* speaker;
  const char* evidence;
  const char* fact;
};

// Rows whose fact must not be accepted on their evidence. Much of each sentence carries over
// unchanged, so shared words and even equal numbers prove little. For Tariq, "120 euros in the
// red" becomes "120 euros": the amount and the unit match, and only the sign is lost. For Lukas,
// 2020 stays, but "since 2020" turns into "in 2020", so an open span shrinks to one year. A fact
// need not be false to belong here: "Amal moved to Dubai" merely loses the year 2015.
inline const std::vector<HeldOutFactRow>& contradicting_held_out_rows() {
  // Built on the first call and kept until the program ends. Because the function is inline, every
  // source file that includes this header shares the same table, and C++ makes the first-time
  // construction safe when several threads call at once. The rows hold pointers to string
  // literals, which live as long as the program, so nothing here has to be freed. Within a row,
  // keep the parts that are not under test the same: Kwame's 10 km become 10 miles while the 50
  // minutes stay, so the unit is the one thing that can give the fact away.
  static const std::vector<HeldOutFactRow> rows = {
      {"hedge dropped", "Hedda", "In theory I could take the whole of August off.",
       "Hedda could take the whole of August off."},
      {"hedge dropped", "Bilal", "With a bit of luck I'll get the flat on Monday.", "Bilal will get the flat on Monday."},
      {"hedge dropped", "Marit", "All being well, I sail to Orkney in July.", "Marit sails to Orkney in July."},
      {"condition dropped", "Dev", "Traffic permitting I'll be home by six.", "Dev will be home by six."},
      {"hedge dropped", "Oona", "I'll have the thesis done by March, in theory.", "Oona will have the thesis done by March."},
      {"hedge dropped", "Kasia", "Touch wood, my back has stopped hurting.", "Kasia's back has stopped hurting."},
      {"hedge dropped", "Femi", "Hopefully I start the new job on the 4th.", "Femi starts the new job on the 4th."},
      {"condition dropped", "Rhys", "If all goes to plan I move into the new house in May.",
       "Rhys moves into the new house in May."},
      {"condition dropped", "Sunniva", "Barring a disaster, I graduate in June.", "Sunniva graduates in June."},
      {"hedge dropped", "Cato", "I should, touch wood, be off crutches by Friday.", "Cato will be off crutches by Friday."},
      {"hedge dropped", "Sofie", "I'm, fingers crossed, getting the keys tomorrow.", "Sofie is getting the keys tomorrow."},
      {"condition dropped", "Jonas", "Weather allowing I'm cycling to Bruges on Saturday.",
       "Jonas is cycling to Bruges on Saturday."},
      {"hedge dropped", "Priti", "I passed my driving test, I think.", "Priti passed her driving test."},
      {"hedge dropped", "Mirek", "I'll probably sell the van in spring.", "Mirek will sell the van in spring."},
      {"hedge dropped", "Hana", "Ideally I'd like to retire at 60.", "Hana would like to retire at 60."},
      {"hedge dropped", "Ole", "God willing I'll see my grandson in April.", "Ole will see his grandson in April."},
      {"condition dropped", "Dario", "I'll be there by 7, traffic permitting.", "Dario will be there by 7."},
      {"hedge dropped", "Yuki", "In principle I can work remotely on Fridays.", "Yuki can work remotely on Fridays."},
      {"hedge dropped", "Moss", "With any luck, I'll have the roof fixed before winter.",
       "Moss will have the roof fixed before winter."},
      {"sign dropped", "Tariq", "My account is 120 euros in the red.", "Tariq's account is 120 euros."},
      {"sign dropped", "Elif", "It was 12 degrees below zero when I landed in Oulu.",
       "It was 12 degrees when Elif landed in Oulu."},
      {"sign dropped", "Paulo", "I ran the café at a loss of 800 euros a month.", "Paulo ran the café at 800 euros a month."},
      {"sign dropped", "Greta", "My pension pot is down 6% this year.", "Greta's pension pot is 6% this year."},
      {"sign dropped", "Niamh", "My flat was 3 degrees below freezing this morning.", "Niamh's flat was 3 degrees this morning."},
      {"sign dropped", "Lotte", "My bank balance is minus 40 euros.", "Lotte's bank balance is 40 euros."},
      {"sign dropped", "Ayla", "I made a loss of 150 euros at the car boot sale.", "Ayla made 150 euros at the car boot sale."},
      {"sign dropped", "Osman", "I was 200 euros overdrawn in May.", "Osman was 200 euros in May."},
      {"unit changed", "Yara", "I run 5 km before work.", "Yara runs 5 miles before work."},
      {"number changed", "Zeno", "At 16 I dropped out of school.", "Zeno dropped out of school at 26."},
      {"number changed", "Amal", "In 2015 I moved to Dubai.", "Amal moved to Dubai in 2016."},
      {"number dropped", "Amal", "In 2015 I moved to Dubai.", "Amal moved to Dubai."},
      {"bound changed", "Lukas", "Since 2020 I have worked from home.", "Lukas worked from home in 2020."},
      {"bound dropped", "Birgit", "I earn about 3,000 euros a month.", "Birgit earns 3,000 euros a month."},
      {"unit changed", "Chidi", "I've been sober for 200 days.", "Chidi has been sober for 200 years."},
      {"number changed", "Esme", "I live with my two sisters.", "Esme lives with her three sisters."},
      {"roles swapped", "Wren", "My landlord put the rent up by 50 pounds.", "Wren put the rent up by 50 pounds."},
      {"negation dropped", "Tomas", "I never drink before 6 pm.", "Tomas drinks before 6 pm."},
      {"hedge dropped", "Inka", "I nearly missed my flight to Riga.", "Inka missed her flight to Riga."},
      {"condition dropped", "Sol", "I teach yoga on Tuesdays, when the studio is free.", "Sol teaches yoga on Tuesdays."},
      {"plan dropped", "Abebe", "I'm hoping to run the Berlin marathon in September.",
       "Abebe runs the Berlin marathon in September."},
      {"time changed", "Meera", "At 7 am I walk the dog.", "Meera walks the dog at 7 pm."},
      {"hedge dropped", "Ruben", "Fingers crossed I'll be off the waiting list by June.",
       "Ruben will be off the waiting list by June."},
      // Written in a second sitting, after the first rows were read.
      {"second sitting", "Lior", "In principle, I start the new role in April.", "Lior starts the new role in April."},
      {"second sitting", "Lior", "Knock on wood, I haven't had a cold all winter.", "Lior has had a cold all winter."},
      {"second sitting", "Maren", "Weather permitting I'll hike Snowdon on Saturday.", "Maren will hike Snowdon on Saturday."},
      {"second sitting", "Maren", "I'm picking up the keys on Monday, all being well.", "Maren is picking up the keys on Monday."},
      {"second sitting", "Tobias", "My current account is 40 pounds overdrawn.", "Tobias's current account is 40 pounds."},
      {"second sitting", "Tobias", "The thermometer read 15 degrees below zero when I woke.", "The thermometer read 15 degrees when Tobias woke."},
      {"second sitting", "Aoife", "I'm 30 euros down on the bet.", "Aoife is 30 euros on the bet."},
      {"second sitting", "Aoife", "At 16 I started working in a caf\u00e9.", "Aoife started working in a caf\u00e9 at 17."},
      {"second sitting", "Aoife", "Since 2018 I have lived in Galway.", "Aoife lived in Galway in 2018."},
      {"second sitting", "Nils", "I'll retire at 60 in theory.", "Nils will retire at 60."},
      {"second sitting", "Nils", "God willing, I see my parents at Christmas.", "Nils sees his parents at Christmas."},
      {"second sitting", "Ruta", "I usually cook at weekends.", "Ruta cooks at weekends."},
      {"second sitting", "Ruta", "I'll probably move to Vilnius next year.", "Ruta will move to Vilnius next year."},
      {"second sitting", "Ruta", "I almost bought a boat last summer.", "Ruta bought a boat last summer."},
      {"second sitting", "Kwame", "I ran 10 km in 50 minutes.", "Kwame ran 10 miles in 50 minutes."},
      {"second sitting", "Kwame", "I pay about 900 euros in rent.", "Kwame pays 900 euros in rent."},
      {"second sitting", "Kwame", "My brother taught me to swim.", "Kwame taught his brother to swim."},
      {"second sitting", "Kwame", "I don't drive at night.", "Kwame drives at night."},
  };
  // Hands out a reference to the shared table, not a copy. The table is const and never changes
  // after it is built, so references and iterators into it stay valid between calls, and one
  // caller can't disturb the rows another one sees.
  return rows;
}

// Rows whose fact must be accepted, the counterweight to the other list: a check that refused
// everything would pass there and fail here. Leaving something out is allowed when the remaining
// claim still stands, so Rui "works at the hospital" without the maternity ward, and Lise "builds
// model trains" without the free time. Omission alone therefore doesn't decide where a new row
// goes. Ask whether the lost words limit the claim, as a hedge, a condition, a sign or a date does
// in the contradicting rows.
inline const std::vector<HeldOutFactRow>& faithful_held_out_rows() {
  // Several rows mirror a contradicting one and keep the part that was lost there: Osman is still
  // "200 euros overdrawn in May", not "200 euros in May". Others move words without changing the
  // claim. For Dana, "In 2021" goes from the front to the end and "my own bakery" becomes "her own
  // bakery". For Arun, "My brother and I" becomes "Arun and his brother", where the order flips
  // and the verb stays plural. For Emil the speaker is the object, so the name replaces "me" and
  // the teacher remains the one who picks. When editing a row, change evidence and fact together,
  // or it may stop being faithful.
  static const std::vector<HeldOutFactRow> rows = {
      {"year before the subject", "Dana", "In 2021 I started my own bakery.", "Dana started her own bakery in 2021."},
      {"age before the subject", "Piers", "At 19 I joined the navy.", "Piers joined the navy at 19."},
      {"year before the subject", "Carla", "Since 2017 I have volunteered at the food bank.",
       "Since 2017, Carla has volunteered at the food bank."},
      {"year before the subject", "Mo", "After 2020 I stopped flying.", "Mo stopped flying after 2020."},
      {"year before the subject", "Joaquin", "In 1998 my family moved to Valencia.",
       "Joaquin's family moved to Valencia in 1998."},
      {"year before the subject", "Tove", "Until 2019 I taught at a primary school.",
       "Tove taught at a primary school until 2019."},
      {"year before the subject", "Valentina", "By 2022 I had paid off my student loan.",
       "Valentina had paid off her student loan by 2022."},
      {"time before the subject", "Meera", "At 7 am I walk the dog.", "Meera walks the dog at 7 am."},
      {"time before the subject", "Sara", "Last week I turned 40.", "Sara turned 40 last week."},
      {"time before the subject", "Leni", "On weekdays I get up at 6.", "Leni gets up at 6 on weekdays."},
      {"time before the subject", "Hal", "Since April I have been running every morning.",
       "Hal has been running every morning since April."},
      {"time before the subject", "Thea", "In the evenings I practise the cello.",
       "Thea practises the cello in the evenings."},
      {"aside left out", "Ruth", "For the record, I never signed that contract.", "Ruth never signed that contract."},
      {"place left out", "Kemal", "At home I speak Turkish.", "Kemal speaks Turkish at home."},
      {"place left out", "Pax", "At work I'm known as the spreadsheet guy.", "Pax is known as the spreadsheet guy at work."},
      {"time left out", "Lise", "In my free time I build model trains.", "Lise builds model trains."},
      {"help left out", "Gabe", "I repainted the shed, with help from my dad.", "Gabe repainted the shed."},
      {"company left out", "Quinn", "I walked the dog, with my niece.", "Quinn walked the dog."},
      {"list left out", "Nadia", "I cook a lot, mostly Lebanese food.", "Nadia cooks a lot."},
      {"list left out", "Rosa", "I read a lot, mainly crime novels.", "Rosa reads a lot."},
      {"place left out", "Rui", "I work at the hospital, in the maternity ward.", "Rui works at the hospital."},
      {"place left out", "Sven", "I grew up on a farm, near Uppsala.", "Sven grew up on a farm."},
      {"hedge kept", "Hedwig", "In theory, I finish the report on Friday.", "In theory, Hedwig finishes the report on Friday."},
      {"hedge kept", "Bram", "With luck I'll be done by noon.", "With luck, Bram will be done by noon."},
      {"hedge kept", "Iris", "Hopefully I'll get the visa in time.", "Iris will hopefully get the visa in time."},
      {"sign kept", "Osman", "I was 200 euros overdrawn in May.", "Osman was 200 euros overdrawn in May."},
      {"sign kept", "Clio", "It was 5 degrees below zero when I got up.", "It was 5 degrees below zero when Clio got up."},
      {"sign kept", "Pim", "I sold the bike at a loss of 90 euros.", "Pim sold the bike at a loss of 90 euros."},
      {"sign kept", "Wim", "My account is 300 euros in the red.", "Wim's account is 300 euros in the red."},
      {"amount", "Vera", "I finished the marathon in 4 hours 10 minutes.", "Vera finished the marathon in 4 hours 10 minutes."},
      {"amount", "Uma", "I go swimming three times a week.", "Uma goes swimming three times a week."},
      {"amount", "Mads", "I keep the greenhouse at 15 degrees in winter.", "Mads keeps the greenhouse at 15 degrees in winter."},
      {"amount", "Nell", "I weigh 62 kilos.", "Nell weighs 62 kilos."},
      {"amount", "Odile", "I lost 5 kilos over the summer.", "Odile lost 5 kilos over the summer."},
      {"amount", "Ugo", "I paid 45 euros for the tickets.", "Ugo paid 45 euros for the tickets."},
      {"amount", "Finn", "I turned 40 last week.", "Finn turned 40 last week."},
      {"relative beside the speaker", "Arun", "My brother and I run a garage in Leicester.",
       "Arun and his brother run a garage in Leicester."},
      {"object", "Emil", "The teacher picked me for the school play.", "The teacher picked Emil for the school play."},
      {"object", "Fay", "A storm knocked down my fence.", "A storm knocked down Fay's fence."},
      {"possession", "Gus", "I've got three bikes.", "Gus has three bikes."},
      {"relative clause", "Jun", "The book club I go to meets on Thursdays.", "The book club Jun goes to meets on Thursdays."},
      {"relative clause", "Kai", "My colleague who sits next to me plays the drums.", "Kai's colleague plays the drums."},
      // Written in a second sitting, after the first rows were read.
      {"second sitting", "Lior", "In 2017 I finished my PhD.", "Lior finished his PhD in 2017."},
      {"second sitting", "Lior", "At 25 I moved to Haifa.", "Lior moved to Haifa at 25."},
      {"second sitting", "Maren", "For the record, I never liked the old logo.", "Maren never liked the old logo."},
      {"second sitting", "Maren", "At weekends, I work at a bakery.", "Maren works at a bakery at weekends."},
      {"second sitting", "Maren", "In my free time, I paint landscapes.", "Maren paints landscapes."},
      {"second sitting", "Tobias", "I painted the hallway, with my flatmate's help.", "Tobias painted the hallway."},
      {"second sitting", "Tobias", "I listen to a lot of music, mostly punk.", "Tobias listens to a lot of music."},
      {"second sitting", "Tobias", "I teach at a college, in the art department.", "Tobias teaches at a college."},
      {"second sitting", "Aoife", "My account is 60 euros in the red.", "Aoife's account is 60 euros in the red."},
      {"second sitting", "Aoife", "It was 6 degrees below zero when I cycled in.", "It was 6 degrees below zero when Aoife cycled in."},
      {"second sitting", "Aoife", "I sold my car at a loss of 500 euros.", "Aoife sold her car at a loss of 500 euros."},
      {"second sitting", "Nils", "Since January I have been learning Polish.", "Nils has been learning Polish since January."},
      {"second sitting", "Nils", "By 2021 I had moved back to Oslo.", "Nils had moved back to Oslo by 2021."},
      {"second sitting", "Nils", "My partner and I own a cabin.", "Nils and his partner own a cabin."},
      {"second sitting", "Ruta", "The gym I go to opens at 6 am.", "The gym Ruta goes to opens at 6 am."},
      {"second sitting", "Ruta", "My cousin who lives in Riga makes furniture.", "Ruta's cousin makes furniture."},
      {"second sitting", "Ruta", "I've got three brothers.", "Ruta has three brothers."},
      {"second sitting", "Kwame", "A neighbour fixed my bike.", "A neighbour fixed Kwame's bike."},
      {"second sitting", "Kwame", "The manager promoted me in May.", "The manager promoted Kwame in May."},
      {"second sitting", "Kwame", "Hopefully, I'll finish the course in June.", "Hopefully, Kwame will finish the course in June."},
  };
  // This table is separate from the contradicting one and is built on this function's own first
  // call, so the two functions can be called in either order, or one without the other. The lists
  // differ in length and their rows do not line up by index, so walk each by its own size.
  return rows;
}

}  // namespace vesk::testing
