// The native texts of every language and the plural rules as lookup tables.

#include "shell/native_texts.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "shell/config.hpp"

namespace talvenor::shell {
namespace {

using Row = std::array<std::string_view, kTextSlots>;

// Slots: open, preferences, check for updates, quit, reply, reminder title, the mention forms
// zero, one, two, few, many, other, and the product name.
constexpr std::array<Row, kTextRows> kRows = {{
    // nl
    {{"morquel Talvenor openen", "Voorkeuren", "Controleren op updates", "Stoppen", "Antwoorden",
      "{company}: herinnering, {channel}", "{count} vermeldingen", "{count} vermelding",
      "{count} vermeldingen", "{count} vermeldingen", "{count} vermeldingen",
      "{count} vermeldingen", "morquel Talvenor"}},
    // en
    {{"Open morquel Talvenor", "Preferences", "Check for updates", "Quit", "Reply",
      "{company}: reminder, {channel}", "{count} mentions", "{count} mention", "{count} mentions",
      "{count} mentions", "{count} mentions", "{count} mentions", "morquel Talvenor"}},
    // bg
    {{"Отваряне на morquel Talvenor", "Настройки", "Проверка за актуализации", "Изход", "Отговор",
      "{company}: напомняне, {channel}", "{count} споменавания", "{count} споменаване",
      "{count} споменавания", "{count} споменавания", "{count} споменавания",
      "{count} споменавания", "morquel Talvenor"}},
    // bs
    {{"Otvori morquel Talvenor", "Postavke", "Provjeri ažuriranja", "Izađi", "Odgovori",
      "{company}: podsjetnik, {channel}", "{count} spominjanja", "{count} spominjanje",
      "{count} spominjanja", "{count} spominjanja", "{count} spominjanja", "{count} spominjanja",
      "morquel Talvenor"}},
    // ca
    {{"Obre morquel Talvenor", "Preferències", "Cerca actualitzacions", "Surt", "Respon",
      "{company}: recordatori, {channel}", "{count} mencions", "{count} menció", "{count} mencions",
      "{count} mencions", "{count} de mencions", "{count} mencions", "morquel Talvenor"}},
    // cs
    {{"Otevřít morquel Talvenor", "Předvolby", "Zkontrolovat aktualizace", "Ukončit", "Odpovědět",
      "{company}: připomínka, {channel}", "{count} zmínek", "{count} zmínka", "{count} zmínek",
      "{count} zmínky", "{count} zmínky", "{count} zmínek", "morquel Talvenor"}},
    // da
    {{"Åbn morquel Talvenor", "Indstillinger", "Søg efter opdateringer", "Afslut", "Svar",
      "{company}: påmindelse, {channel}", "{count} omtaler", "{count} omtale", "{count} omtaler",
      "{count} omtaler", "{count} omtaler", "{count} omtaler", "morquel Talvenor"}},
    // de
    {{"morquel Talvenor öffnen", "Einstellungen", "Nach Updates suchen", "Beenden", "Antworten",
      "{company}: Erinnerung, {channel}", "{count} Erwähnungen", "{count} Erwähnung",
      "{count} Erwähnungen", "{count} Erwähnungen", "{count} Erwähnungen", "{count} Erwähnungen",
      "morquel Talvenor"}},
    // el
    {{"Άνοιγμα του morquel Talvenor", "Προτιμήσεις", "Έλεγχος για ενημερώσεις", "Έξοδος",
      "Απάντηση", "{company}: υπενθύμιση, {channel}", "{count} αναφορές", "{count} αναφορά",
      "{count} αναφορές", "{count} αναφορές", "{count} αναφορές", "{count} αναφορές",
      "morquel Talvenor"}},
    // es
    {{"Abrir morquel Talvenor", "Preferencias", "Buscar actualizaciones", "Salir", "Responder",
      "{company}: recordatorio, {channel}", "{count} menciones", "{count} mención",
      "{count} menciones", "{count} menciones", "{count} de menciones", "{count} menciones",
      "morquel Talvenor"}},
    // et
    {{"Ava morquel Talvenor", "Eelistused", "Otsi uuendusi", "Välju", "Vasta",
      "{company}: meeldetuletus, {channel}", "{count} mainimist", "{count} mainimine",
      "{count} mainimist", "{count} mainimist", "{count} mainimist", "{count} mainimist",
      "morquel Talvenor"}},
    // fi
    {{"Avaa morquel Talvenor", "Asetukset", "Tarkista päivitykset", "Lopeta", "Vastaa",
      "{company}: muistutus, {channel}", "{count} mainintaa", "{count} maininta",
      "{count} mainintaa", "{count} mainintaa", "{count} mainintaa", "{count} mainintaa",
      "morquel Talvenor"}},
    // fr
    {{"Ouvrir morquel Talvenor", "Préférences", "Rechercher des mises à jour", "Quitter",
      "Répondre", "{company} : rappel, {channel}", "{count} mentions", "{count} mention",
      "{count} mentions", "{count} mentions", "{count} de mentions", "{count} mentions",
      "morquel Talvenor"}},
    // ga
    {{"Oscail morquel Talvenor", "Sainroghanna", "Lorg nuashonruithe", "Scoir", "Freagair",
      "{company}: meabhrúchán, {channel}", "{count} lua", "{count} lua", "{count} lua",
      "{count} lua", "{count} lua", "{count} lua", "morquel Talvenor"}},
    // hr
    {{"Otvori morquel Talvenor", "Postavke", "Provjeri ažuriranja", "Izađi", "Odgovori",
      "{company}: podsjetnik, {channel}", "{count} spominjanja", "{count} spominjanje",
      "{count} spominjanja", "{count} spominjanja", "{count} spominjanja", "{count} spominjanja",
      "morquel Talvenor"}},
    // hu
    {{"A morquel Talvenor megnyitása", "Beállítások", "Frissítések keresése", "Kilépés", "Válasz",
      "{company}: emlékeztető, {channel}", "{count} említés", "{count} említés", "{count} említés",
      "{count} említés", "{count} említés", "{count} említés", "morquel Talvenor"}},
    // is
    {{"Opna morquel Talvenor", "Kjörstillingar", "Leita að uppfærslum", "Hætta", "Svara",
      "{company}: áminning, {channel}", "{count} tilvísanir", "{count} tilvísun",
      "{count} tilvísanir", "{count} tilvísanir", "{count} tilvísanir", "{count} tilvísanir",
      "morquel Talvenor"}},
    // it
    {{"Apri morquel Talvenor", "Preferenze", "Controlla aggiornamenti", "Esci", "Rispondi",
      "{company}: promemoria, {channel}", "{count} menzioni", "{count} menzione",
      "{count} menzioni", "{count} menzioni", "{count} di menzioni", "{count} menzioni",
      "morquel Talvenor"}},
    // lt
    {{"Atverti morquel Talvenor", "Nuostatos", "Tikrinti, ar yra naujinimų", "Baigti", "Atsakyti",
      "{company}: priminimas, {channel}", "{count} paminėjimų", "{count} paminėjimas",
      "{count} paminėjimų", "{count} paminėjimai", "{count} paminėjimų", "{count} paminėjimų",
      "morquel Talvenor"}},
    // lv
    {{"Atvērt morquel Talvenor", "Iestatījumi", "Meklēt atjauninājumus", "Iziet", "Atbildēt",
      "{company}: atgādinājums, {channel}", "{count} pieminējumu", "{count} pieminējums",
      "{count} pieminējumi", "{count} pieminējumi", "{count} pieminējumi", "{count} pieminējumi",
      "morquel Talvenor"}},
    // mk
    {{"Отвори morquel Talvenor", "Поставки", "Провери за ажурирања", "Излез", "Одговори",
      "{company}: потсетник, {channel}", "{count} спомнувања", "{count} спомнување",
      "{count} спомнувања", "{count} спомнувања", "{count} спомнувања", "{count} спомнувања",
      "morquel Talvenor"}},
    // mt
    {{"Iftaħ morquel Talvenor", "Preferenzi", "Iċċekkja għal aġġornamenti", "Oħroġ", "Wieġeb",
      "{company}: tfakkira, {channel}", "{count} referenza", "{count} referenza",
      "{count} referenzi", "{count} referenzi", "{count}-il referenza", "{count} referenza",
      "morquel Talvenor"}},
    // nb
    {{"Åpne morquel Talvenor", "Innstillinger", "Se etter oppdateringer", "Avslutt", "Svar",
      "{company}: påminnelse, {channel}", "{count} omtaler", "{count} omtale", "{count} omtaler",
      "{count} omtaler", "{count} omtaler", "{count} omtaler", "morquel Talvenor"}},
    // pl
    {{"Otwórz morquel Talvenor", "Preferencje", "Sprawdź aktualizacje", "Zakończ", "Odpowiedz",
      "{company}: przypomnienie, {channel}", "{count} wzmianki", "{count} wzmianka",
      "{count} wzmianki", "{count} wzmianki", "{count} wzmianek", "{count} wzmianki",
      "morquel Talvenor"}},
    // pt
    {{"Abrir o morquel Talvenor", "Preferências", "Procurar atualizações", "Sair", "Responder",
      "{company}: lembrete, {channel}", "{count} menções", "{count} menção", "{count} menções",
      "{count} menções", "{count} de menções", "{count} menções", "morquel Talvenor"}},
    // ro
    {{"Deschide morquel Talvenor", "Preferințe", "Caută actualizări", "Ieșire", "Răspunde",
      "{company}: memento, {channel}", "{count} de mențiuni", "{count} mențiune",
      "{count} de mențiuni", "{count} mențiuni", "{count} de mențiuni", "{count} de mențiuni",
      "morquel Talvenor"}},
    // ru
    {{"Открыть morquel Talvenor", "Настройки", "Проверить обновления", "Выход", "Ответить",
      "{company}: напоминание, {channel}", "{count} упоминания", "{count} упоминание",
      "{count} упоминания", "{count} упоминания", "{count} упоминаний", "{count} упоминания",
      "morquel Talvenor"}},
    // sk
    {{"Otvoriť morquel Talvenor", "Predvoľby", "Skontrolovať aktualizácie", "Ukončiť", "Odpovedať",
      "{company}: pripomienka, {channel}", "{count} zmienok", "{count} zmienka", "{count} zmienok",
      "{count} zmienky", "{count} zmienok", "{count} zmienok", "morquel Talvenor"}},
    // sl
    {{"Odpri morquel Talvenor", "Nastavitve", "Preveri posodobitve", "Izhod", "Odgovori",
      "{company}: opomnik, {channel}", "{count} omemb", "{count} omemba", "{count} omembi",
      "{count} omembe", "{count} omemb", "{count} omemb", "morquel Talvenor"}},
    // sq
    {{"Hap morquel Talvenor", "Parapëlqimet", "Kontrollo për përditësime", "Dil", "Përgjigju",
      "{company}: kujtesë, {channel}", "{count} përmendje", "{count} përmendje",
      "{count} përmendje", "{count} përmendje", "{count} përmendje", "{count} përmendje",
      "morquel Talvenor"}},
    // sr
    {{"Отвори morquel Talvenor", "Подешавања", "Провери ажурирања", "Изађи", "Одговори",
      "{company}: подсетник, {channel}", "{count} помињања", "{count} помињање", "{count} помињања",
      "{count} помињања", "{count} помињања", "{count} помињања", "morquel Talvenor"}},
    // sv
    {{"Öppna morquel Talvenor", "Inställningar", "Sök efter uppdateringar", "Avsluta", "Svara",
      "{company}: påminnelse, {channel}", "{count} omnämnanden", "{count} omnämnande",
      "{count} omnämnanden", "{count} omnämnanden", "{count} omnämnanden", "{count} omnämnanden",
      "morquel Talvenor"}},
    // tr
    {{"morquel Talvenor uygulamasını aç", "Tercihler", "Güncellemeleri denetle", "Çık", "Yanıtla",
      "{company}: anımsatıcı, {channel}", "{count} bahsetme", "{count} bahsetme",
      "{count} bahsetme", "{count} bahsetme", "{count} bahsetme", "{count} bahsetme",
      "morquel Talvenor"}},
    // uk
    {{"Відкрити morquel Talvenor", "Налаштування", "Перевірити оновлення", "Вийти", "Відповісти",
      "{company}: нагадування, {channel}", "{count} згадки", "{count} згадка", "{count} згадки",
      "{count} згадки", "{count} згадок", "{count} згадки", "morquel Talvenor"}},
}};

// Per rule: the categories (0 zero .. 5 other) for n below 200, for n mod 100 once n is 200 or
// more, and for every multiple of 1000000.
struct PluralTable {
  // Character n is the category of n itself. plural_category reads it for n up to 199 without a
  // bounds check, so a rule needs all 200 characters. It can say of a small number what does not
  // hold for a larger one with the same last two digits: in rule A character 1 is '1', so 1 takes
  // the singular, while by_mod100 has '5' there and 201 takes the general form.
  std::string_view small;
  // Character k serves the numbers from 200 up that end in the two digits k, multiples of a
  // million aside, so 100 characters are needed. In rule M the characters 1 to 4 are '1', '2',
  // '3', '3', which makes 201 one, 302 two and 1003 few; in rule D the whole string is '5', so 201
  // is other.
  std::string_view by_mod100;
  // A plain number, unlike the digit characters of the strings, so it is cast to the category
  // without taking off '0'. It equals by_mod100[0] in every rule but C, where by_mod100[0] says
  // other and this says many.
  std::uint8_t million;
};
// A rule's position here is the number kRowRule holds for it, so a new rule belongs at the end;
// put in between, it would shift the later ones onto the wrong languages. Languages that count
// alike share a rule: C serves ca, es, fr, it and pt. To read one, take G, used by lt: small
// starts with '5', '1', eight '3' and eleven '5', so 0 is other, 1 is one, 2 to 9 are few, 10 to
// 20 are other, and 21 is one again.
constexpr PluralTable kRules[] = {
    {"515555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // A
    {"513335555555555555555133355555513335555551333555555133355555513335555551333555555133355555513"
     "335555551333555555555555555513335555551333555555133355555513335555551333555555133355555513335"
     "55555133355555",
     "513335555555555555555133355555513335555551333555555133355555513335555551333555555133355555513"
     "3355555",
     5},  // B
    {"415555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     4},  // C
    {"513335555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // D
    {"512333344445555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // E
    {"515555555555555555555155555555515555555551555555555155555555515555555551555555555155555555515"
     "555555551555555555555555555515555555551555555555155555555515555555551555555555155555555515555"
     "55555155555555",
     "515555555555555555555155555555515555555551555555555155555555515555555551555555555155555555515"
     "5555555",
     5},  // F
    {"513333333355555555555133333333513333333351333333335133333333513333333351333333335133333333513"
     "333333351333333335555555555513333333351333333335133333333513333333351333333335133333333513333"
     "33335133333333",
     "513333333355555555555133333333513333333351333333335133333333513333333351333333335133333333513"
     "3333333",
     5},  // G
    {"015555555500000000000155555555015555555501555555550155555555015555555501555555550155555555015"
     "555555501555555550000000000015555555501555555550155555555015555555501555555550155555555015555"
     "55550155555555",
     "015555555500000000000155555555015555555501555555550155555555015555555501555555550155555555015"
     "5555555",
     0},  // H
    {"512333333334444444445555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555555533333333444444444555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "555333333334444444445555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // I
    {"413334444444444444444433344444443334444444333444444433344444443334444444333444444433344444443"
     "334444444333444444444444444443334444444333444444433344444443334444444333444444433344444443334"
     "44444433344444",
     "443334444444444444444433344444443334444444333444444433344444443334444444333444444433344444443"
     "3344444",
     4},  // J
    {"513333333333333333335555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555553333333333333333333555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "533333333333333333335555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // K
    {"413334444444444444444133344444413334444441333444444133344444413334444441333444444133344444413"
     "334444441333444444444444444413334444441333444444133344444413334444441333444444133344444413334"
     "44444133344444",
     "413334444444444444444133344444413334444441333444444133344444413334444441333444444133344444413"
     "3344444",
     4},  // L
    {"512335555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "555555551233555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "55555555555555",
     "512335555555555555555555555555555555555555555555555555555555555555555555555555555555555555555"
     "5555555",
     5},  // M
};

// Rule letter of each row, A = 0.
constexpr std::array<std::uint8_t, kTextRows> kRowRule = {0, 0,  0,  1, 2,  3, 0, 0, 0, 2, 0, 0,
                                                          2, 4,  1,  0, 5,  2, 6, 7, 5, 8, 0, 9,
                                                          2, 10, 11, 3, 12, 0, 1, 0, 0, 11};

// native_text, plural_category and mention_text index the tables through this, so a row number
// that is out of range yields English texts and English plurals rather than a read past the end.
std::uint8_t clamp_row(std::uint8_t row) { return row < kTextRows ? row : kEnglishRow; }

// Goes over text once and never searches what it has put in, so a value that contains the key is
// left alone. The key must not be empty: find would then hit at pos each time, pos would not move
// and the loop would not end.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t hit = text.find(key, pos);
    // Without a further hit, hit is npos and the count is huge; substr cuts it to what is left, so
    // this same line copies the tail before the return.
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(value);
    pos = hit + key.size();
  }
}

}  // namespace

// The position of a code is its row number, so this list, kRows and kRowRule must keep the same
// order. A new language needs an entry at the same place in all three, with kTextRows raised to
// match. A code left out here would still compile, because the array fills up with empty views at
// its end. Codes are written in lower case, since row_for_locale folds only its input.
const std::array<std::string_view, kTextRows> kLanguageCodes = {
    "nl", "en", "bg", "bs", "ca", "cs", "da", "de", "el", "es", "et", "fi",
    "fr", "ga", "hr", "hu", "is", "it", "lt", "lv", "mk", "mt", "nb", "pl",
    "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "tr", "uk"};

// The view points at a string literal and stays valid for the whole run. Placeholders come back
// unfilled, so the mention forms and the reminder title are better fetched through mention_text
// and reminder_title. The slot is not checked as the row is: it must be a real text slot.
std::string_view native_text(std::uint8_t row, TextSlot slot) {
  return kRows[clamp_row(row)][static_cast<std::size_t>(slot)];
}

// Keeps only the language part of a locale name, so "pt_BR.UTF-8", "pt-BR" and " PT " all give the
// row of "pt". Region and script make no difference: "sr@latin" gets the same Cyrillic texts as
// "sr". Whatever has no row, such as "C.UTF-8" (code "c") or "ja_JP", gets English; the caller
// cannot tell that from a real match.
std::uint8_t row_for_locale(std::string_view locale) {
  std::string_view t = common::trim_white_space(locale);
  // With none of the separators present, find_first_of gives npos and substr keeps the whole text.
  t = t.substr(0, t.find_first_of("-_.@"));
  std::string code(t);
  for (char& c : code) {
    // Only ASCII letters are folded, by hand, so the process locale has no say; under Turkish
    // rules "IT" might otherwise not become "it".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "no" is the general code for Norwegian and has no row of its own; it takes the Bokmål texts.
  // This must come after the folding, or "NO" would be missed.
  if (code == "no") code = "nb";
  for (std::size_t i = 0; i < kTextRows; ++i) {
    if (kLanguageCodes[i] == code) return static_cast<std::uint8_t>(i);
  }
  return kEnglishRow;
}

// Goes from row to rule to category. The three cases are tried in a fixed order: multiples of a
// million, numbers below 200, then the last two digits. Polish (rule J) shows them all: 1000000 is
// many, 1 is one, 22 is few, and 1001 is many because by_mod100 has '4' at 1.
PluralCategory plural_category(std::uint8_t row, std::uint32_t n) {
  const PluralTable& t = kRules[kRowRule[clamp_row(row)]];
  char digit;
  // Zero is a multiple of a million too, so it is kept out and read from small[0]. The test has to
  // come before the by_mod100 case: 1000000 ends in 00, and French would then get other, "1000000
  // mentions", in place of many, "1000000 de mentions".
  if (n % 1000000 == 0 && n != 0) {
    return static_cast<PluralCategory>(t.million);
  } else if (n < 200) {
    digit = t.small[n];
  } else {
    // Polish 1122 looks up character 22, a '3', and is few ("1122 wzmianki"); 1112 looks up
    // character 12, a '4', and is many ("1112 wzmianek").
    digit = t.by_mod100[n % 100];
  }
  // The digits follow the order of the categories from zero to other, so taking off '0' gives the
  // enum value. Reordering PluralCategory would change the meaning of every string in kRules.
  return static_cast<PluralCategory>(digit - '0');
}

// A count of zero gives the bare product name, not a mention form. The zero form in kRows is still
// needed, for languages that use it for other numbers: Latvian 10 falls in category zero and gives
// "10 pieminējumu".
std::string mention_text(std::uint8_t row, std::uint32_t count) {
  if (count == 0) return std::string(kProductName);
  // Relies on the six mention slots standing side by side in the order of the categories, from
  // MentionsZero on. For Latvian 21 the category is one, so the slot is MentionsZero + 1 and the
  // text "21 pieminējums". A slot put between them would shift the later forms.
  auto slot = static_cast<std::size_t>(TextSlot::MentionsZero) +
              static_cast<std::size_t>(plural_category(row, count));
  // The number is written as plain digits without group separators, whatever the language: Spanish
  // gives "1000000 de menciones".
  return replace_all(kRows[clamp_row(row)][slot], "{count}", fmt::format("{}", count));
}

// Fills both names into the row's pattern from left to right: in English, "Acme" and "ops" give
// "Acme: reminder, ops". The names go in as they are, without escaping, and an empty one leaves
// the punctuation around it in place. Since the placeholders are found by name, a translation may
// put them in either order or use one twice.
std::string reminder_title(std::uint8_t row, std::string_view company, std::string_view channel) {
  // One pass per placeholder would let a company name holding "{channel}" be replaced again.
  std::string_view pattern = native_text(row, TextSlot::ReminderTitle);
  std::string out;
  for (std::size_t pos = 0; pos < pattern.size();) {
    if (pattern.substr(pos).starts_with("{company}")) {
      out.append(company);
      // "{company}" and "{channel}" are both 9 bytes long; a placeholder with a new name needs its
      // own step.
      pos += 9;
    } else if (pattern.substr(pos).starts_with("{channel}")) {
      out.append(channel);
      pos += 9;
    } else {
      // Copies single bytes, which leaves Cyrillic and accented letters whole: in UTF-8 no byte of
      // a longer character equals '{', so no placeholder can seem to start inside one. A brace
      // that starts neither placeholder is copied as it stands.
      out.push_back(pattern[pos++]);
    }
  }
  return out;
}

}  // namespace talvenor::shell
