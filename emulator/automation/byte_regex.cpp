/*
 * Compiles a pattern into a small program and runs it over a growing text without going back over
 * earlier bytes. RegexCompiler parses by recursive descent into a tree of Nodes, measures the
 * tree, then emits instructions and byte sets into a ByteRegex. RegexSearch keeps threads, ordered
 * by preference, across calls to feed: at each position close follows the instructions that take
 * no byte, and feed lets the threads that accept the next byte go on. That order decides which
 * match wins, so both the emitted splits and close have to keep it.
 */
#include "automation/byte_regex.h"

#include <algorithm>
#include <limits>

namespace exboard {

namespace {

using Set = std::bitset<256>;

bool is_word(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Set range(int lo, int hi) {
    Set s;
    for (int c = lo; c <= hi; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
Set one(int c) { return range(c, c); }
Set digits() { return range('0', '9'); }
Set words() {
    Set s;
    for (int c = 0; c < 256; ++c)
        if (is_word(c)) s.set(static_cast<std::size_t>(c));
    return s;
}
Set spaces() { return range('\t', '\r') | one(' '); }   // \t \n \v \f \r and space
Set any_but_line_end() { return ~(one('\n') | one('\r')); }

// A parsed piece of the pattern; which fields count depends on `kind`. Cat and Alt keep their
// parts in `kids` in pattern order, which for Alt is the order of preference, and Repeat has its
// body in kids[0].
struct Node {
    enum Kind { Empty, Chars, Cat, Alt, Repeat, Assert } kind = Empty;
    Set chars;
    std::vector<Node> kids;
    std::size_t min = 0, max = 0;   // Repeat; max == UNBOUNDED for no limit
    bool lazy = false;
    ByteRegex::Check check = ByteRegex::Check::Begin;
};
constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

}  // namespace

// Kept out of the unnamed namespace, because ByteRegex names exboard::RegexCompiler as its friend
// and emit fills its private vectors.
class RegexCompiler {
public:
    explicit RegexCompiler(const std::string& p) : p_(p) {}

    std::shared_ptr<const ByteRegex> compile() {
        Node root = disjunction(0);
        if (i_ < p_.size()) fail(p_[i_] == ')' ? "a ')' that opens no group" : "unexpected '" + std::string(1, p_[i_]) + "'");
        // Measured before anything is emitted: "(?:a{1000}){1000}" counts 1,000,000 steps and is
        // refused without making them. The 1 is for the closing Match.
        const std::size_t size = size_of(root) + 1;
        if (size > ByteRegex::MAX_PROGRAM)
            throw RegexError("the regular expression is too large: its repetitions make more than " +
                             std::to_string(ByteRegex::MAX_PROGRAM) + " steps");
        auto re = std::make_shared<ByteRegex>();
        out_ = re.get();
        emit(root);
        out_->program_.push_back({ByteRegex::Op::Match});
        return re;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw RegexError(what + " (at offset " + std::to_string(i_) + " of the pattern)");
    }
    bool at_end() const { return i_ >= p_.size(); }
    // The cast keeps byte 0xFF at 255, apart from the -1 for the end.
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(p_[i_]); }

    // Calls alternative, which calls term, which comes back here with depth + 1 for a group. The
    // limit bounds this recursion, and with it that of size_of and emit over the tree.
    Node disjunction(std::size_t depth) {
        if (depth > ByteRegex::MAX_NESTING)
            throw RegexError("the regular expression nests groups more than " + std::to_string(ByteRegex::MAX_NESTING) +
                             " deep");
        Node alt;
        alt.kind = Node::Alt;
        alt.kids.push_back(alternative(depth));
        while (peek() == '|') {
            ++i_;
            alt.kids.push_back(alternative(depth));
        }
        if (alt.kids.size() == 1) return std::move(alt.kids[0]);
        return alt;
    }

    Node alternative(std::size_t depth) {
        Node cat;
        cat.kind = Node::Cat;
        while (!at_end() && peek() != '|' && peek() != ')') cat.kids.push_back(term(depth));
        return cat;
    }

    Node assertion(ByteRegex::Check c) {
        Node n;
        n.kind = Node::Assert;
        n.check = c;
        if (quantifier_follows()) fail("nothing to repeat");
        return n;
    }

    bool quantifier_follows() const {
        const int c = peek();
        return c == '*' || c == '+' || c == '?' || (c == '{' && counted_at(i_));
    }
    // Looks ahead without moving i_, so quantified can then read the digits and the '}' without
    // checking for them again. "{,5}" is no count, since a digit has to come first.
    bool counted_at(std::size_t k) const {
        // {n}, {n,} or {n,m}
        if (k >= p_.size() || p_[k] != '{') return false;
        std::size_t j = k + 1;
        const std::size_t d = j;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
        if (j == d) return false;
        if (j < p_.size() && p_[j] == ',') {
            ++j;
            while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
        }
        return j < p_.size() && p_[j] == '}';
    }

    Node chars(Set s) {
        Node n;
        n.kind = Node::Chars;
        n.chars = s;
        return n;
    }

    // Assertions return before quantified is reached; other atoms go through it. A '{' gets here
    // just where an atom is due, so "a{x" fails on its '{', while a lone ']' or '}' is taken as
    // itself.
    Node term(std::size_t depth) {
        const int c = peek();
        Node atom;
        if (c == '^') {
            ++i_;
            return assertion(ByteRegex::Check::Begin);
        } else if (c == '$') {
            ++i_;
            return assertion(ByteRegex::Check::End);
        } else if (c == '\\' && i_ + 1 < p_.size() && (p_[i_ + 1] == 'b' || p_[i_ + 1] == 'B')) {
            const bool b = p_[i_ + 1] == 'b';
            i_ += 2;
            return assertion(b ? ByteRegex::Check::WordBoundary : ByteRegex::Check::NotWordBoundary);
        } else if (c == '(') {
            ++i_;
            if (peek() == '?') {
                if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                    i_ += 2;
                } else if (i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
                    throw RegexError(
                        "lookahead ((?=...) or (?!...)) is not supported here: a scenario's regular expression is "
                        "matched as the bytes arrive");
                } else {
                    fail("'(?' must be followed by ':', '=' or '!'");
                }
            }
            atom = disjunction(depth + 1);
            if (peek() != ')') fail("a '(' is not closed");
            ++i_;
        } else if (c == '.') {
            ++i_;
            atom = chars(any_but_line_end());
        } else if (c == '[') {
            ++i_;
            atom = chars(char_class());
        } else if (c == '\\') {
            ++i_;
            atom = chars(escape(false));
        } else if (c == '*' || c == '+' || c == '?') {
            fail("nothing to repeat");
        } else if (c == '{') {
            fail(counted_at(i_) ? "nothing to repeat" : "a '{' that starts no {n,m}");
        } else {
            ++i_;
            atom = chars(one(c));
        }
        return quantified(std::move(atom));
    }

    std::size_t number() {
        std::size_t v = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(peek() - '0'), 1'000'000'000);
            ++i_;
        }
        return v;
    }

    // The bounds come out as 3 and 3 for "a{3}", 2 and UNBOUNDED for "a{2,}", 2 and 4 for
    // "a{2,4}". A '?' after the quantifier makes it lazy, and one more quantifier, as in "a**", is
    // refused.
    Node quantified(Node atom) {
        std::size_t min = 0, max = 0;
        const int c = peek();
        if (c == '*') { min = 0; max = UNBOUNDED; ++i_; }
        else if (c == '+') { min = 1; max = UNBOUNDED; ++i_; }
        else if (c == '?') { min = 0; max = 1; ++i_; }
        else if (c == '{' && counted_at(i_)) {
            ++i_;
            min = max = number();
            if (peek() == ',') {
                ++i_;
                max = peek() == '}' ? UNBOUNDED : number();
            }
            ++i_;   // '}'
            if (max < min) fail("a repetition {n,m} with m smaller than n");
        } else {
            return atom;
        }
        Node r;
        r.kind = Node::Repeat;
        r.min = min;
        r.max = max;
        if (peek() == '?') {
            r.lazy = true;
            ++i_;
        }
        if (quantifier_follows()) fail("nothing to repeat");
        r.kids.push_back(std::move(atom));
        return r;
    }

    // After a backslash; `in_class`: inside [...], where \b is a backspace.
    Set escape(bool in_class) {
        if (at_end()) fail("a '\\' at the end of the pattern");
        const int c = peek();
        ++i_;
        switch (c) {
        case 'd': return digits();
        case 'D': return ~digits();
        case 'w': return words();
        case 'W': return ~words();
        case 's': return spaces();
        case 'S': return ~spaces();
        case 'f': return one('\f');
        case 'n': return one('\n');
        case 'r': return one('\r');
        case 't': return one('\t');
        case 'v': return one('\v');
        case 'b':
            if (in_class) return one('\b');
            break;
        case '0':
            if (peek() >= '0' && peek() <= '9') fail("an octal escape");
            return one(0);
        case 'c': {
            const int x = peek();
            if (!((x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z'))) fail("'\\c' needs a letter");
            ++i_;
            return one(x % 32);
        }
        case 'x':
        case 'u': {
            const std::size_t n = c == 'x' ? 2 : 4;
            unsigned v = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const int h = peek();
                int d = -1;
                if (h >= '0' && h <= '9') d = h - '0';
                else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
                else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
                if (d < 0) fail(std::string("'\\") + static_cast<char>(c) + "' needs " + std::to_string(n) + " hex digits");
                v = v * 16 + static_cast<unsigned>(d);
                ++i_;
            }
            if (v > 0xFF) fail("a character past \\xFF, which no byte of the line can be");
            return one(static_cast<int>(v));
        }
        default: break;
        }
        if (c >= '1' && c <= '9')
            throw RegexError("back-references (\\" + std::string(1, static_cast<char>(c)) +
                             ") are not supported here: a scenario's regular expression is matched as the bytes arrive");
        return one(c);   // \. \* \\ and any other: the character itself
    }

    Set char_class() {
        bool negate = false;
        if (peek() == '^') {
            negate = true;
            ++i_;
        }
        Set s;
        // A ']' directly after '[' or '[^' ends the class: "[]" is a set that no byte is in, "[^]"
        // one that holds them all.
        while (peek() != ']') {
            if (at_end()) fail("a '[' is not closed");
            bool single = true;
            const Set a = class_atom(&single);
            // A '-' just before ']' is a plain character, so "[a-]" holds 'a' and '-'. Otherwise
            // the next atom is the range's other end; both ends have to be single characters, as
            // first() reads just the lowest byte of a set.
            if (peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                bool single_b = true;
                const Set b = class_atom(&single_b);
                if (!single || !single_b) fail("a range in [...] between classes such as \\d");
                const int lo = first(a), hi = first(b);
                if (lo > hi) fail("a range in [...] out of order");
                s |= range(lo, hi);
            } else {
                s |= a;
            }
        }
        ++i_;   // ']'
        return negate ? ~s : s;
    }
    static int first(const Set& s) {
        for (int c = 0; c < 256; ++c)
            if (s.test(static_cast<std::size_t>(c))) return c;
        return 0;
    }
    Set class_atom(bool* single) {
        const int c = peek();
        ++i_;
        if (c != '\\') return one(c);
        const int e = peek();
        *single = !(e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S');
        if (e >= '1' && e <= '9') fail("a back-reference inside [...]");
        return escape(true);
    }

    // Instructions a node becomes (saturating, so that a huge repetition is seen before it is made).
    static std::size_t add(std::size_t a, std::size_t b) { return a > UNBOUNDED - b ? UNBOUNDED : a + b; }
    static std::size_t mul(std::size_t a, std::size_t b) {
        if (a == 0 || b == 0) return 0;
        return a > UNBOUNDED / b ? UNBOUNDED : a * b;
    }
    // An upper bound on what emit makes, so the two have to be changed together. An Alt counts a
    // Split and a Jump for every alternative, though the last one gets neither. "a{2,4}" counts 2
    // + (1 + 1) * 2 = 6: two fixed copies, and two optional ones with a Split each.
    static std::size_t size_of(const Node& n) {
        switch (n.kind) {
        case Node::Empty: return 0;
        case Node::Chars:
        case Node::Assert: return 1;
        case Node::Cat: {
            std::size_t s = 0;
            for (const Node& k : n.kids) s = add(s, size_of(k));
            return s;
        }
        case Node::Alt: {
            std::size_t s = 0;
            for (const Node& k : n.kids) s = add(s, add(size_of(k), 2));
            return s;
        }
        case Node::Repeat: {
            const std::size_t body = size_of(n.kids[0]);
            const std::size_t fixed = mul(body, n.min);
            if (n.max == UNBOUNDED) return add(fixed, add(body, 2));
            return add(fixed, mul(add(body, 1), n.max - n.min));
        }
        }
        return 0;
    }

    std::uint32_t here() const { return static_cast<std::uint32_t>(out_->program_.size()); }
    std::uint32_t put(ByteRegex::Inst inst) {
        out_->program_.push_back(inst);
        return here() - 1;
    }
    // A split whose preferred way is the next instruction (or, lazily, the other one).
    std::uint32_t split(bool lazy) { return put({ByteRegex::Op::Split, ByteRegex::Check::Begin, lazy ? 1u : 0u, 0}); }
    // Until here a split's x holds just the lazy mark, 1 or 0; this replaces it with an address,
    // so a split is to be aimed once. It works by index, because program_ may have moved its
    // storage as it grew.
    void aim(std::uint32_t at, std::uint32_t other) {
        ByteRegex::Inst& s = out_->program_[at];
        const bool lazy = s.x == 1;
        s.x = lazy ? other : at + 1;
        s.y = lazy ? at + 1 : other;
    }

    void emit(const Node& n) {
        switch (n.kind) {
        case Node::Empty: break;
        case Node::Chars:
            out_->sets_.push_back(n.chars);
            put({ByteRegex::Op::Set, ByteRegex::Check::Begin, static_cast<std::uint32_t>(out_->sets_.size() - 1), 0});
            break;
        case Node::Assert: put({ByteRegex::Op::Assert, n.check}); break;
        case Node::Cat:
            for (const Node& k : n.kids) emit(k);
            break;
        // "a|b|c" becomes Split 0, a 1, Jump 2, Split 3, b 4, Jump 5, c 6. Each Split prefers its
        // own alternative and has the start of the next as its other way; the Jumps go to 7, known
        // only once the last alternative is out.
        case Node::Alt: {
            std::vector<std::uint32_t> jumps;
            for (std::size_t k = 0; k < n.kids.size(); ++k) {
                const bool last = k + 1 == n.kids.size();
                const std::uint32_t s = last ? 0 : put({ByteRegex::Op::Split});
                emit(n.kids[k]);
                if (!last) {
                    jumps.push_back(put({ByteRegex::Op::Jump}));
                    out_->program_[s].x = s + 1;
                    out_->program_[s].y = here();
                }
            }
            for (std::uint32_t j : jumps) out_->program_[j].x = here();
            break;
        }
        // The body is emitted anew for each required copy. "a*" is Split 0, a 1, Jump 2 back to 0,
        // and the Split's other way is 3. With an upper limit, each optional copy gets a Split
        // that leaves to the very end, so skipping one copy skips the rest.
        case Node::Repeat: {
            for (std::size_t k = 0; k < n.min; ++k) emit(n.kids[0]);
            if (n.max == UNBOUNDED) {
                const std::uint32_t loop = split(n.lazy);
                emit(n.kids[0]);
                put({ByteRegex::Op::Jump, ByteRegex::Check::Begin, loop});
                aim(loop, here());
            } else {
                std::vector<std::uint32_t> splits;
                for (std::size_t k = n.min; k < n.max; ++k) {
                    splits.push_back(split(n.lazy));
                    emit(n.kids[0]);
                }
                for (std::uint32_t s : splits) aim(s, here());
            }
            break;
        }
        }
    }

    const std::string& p_;
    std::size_t i_ = 0;
    ByteRegex* out_ = nullptr;
};

std::shared_ptr<const ByteRegex> ByteRegex::compile(const std::string& pattern) {
    if (pattern.size() > MAX_PATTERN)
        throw RegexError("the pattern is " + std::to_string(pattern.size()) + " bytes long; at most " +
                         std::to_string(MAX_PATTERN) + " are taken");
    return RegexCompiler(pattern).compile();
}

// regex_ is declared before seen_ and so is set first; seen_ needs one mark for each instruction
// and takes its size from regex_, the parameter having been moved from.
RegexSearch::RegexSearch(std::shared_ptr<const ByteRegex> regex)
    : regex_(std::move(regex)), seen_(regex_->program().size(), 0) {}

// Rebuilds closed_ from seeds_, which it leaves as they are, so feed can call it twice at one
// position with a different `next`. seen_ lets just the first thread to reach an instruction keep
// it: later ones are less preferred and would go the same way from there. This bounds the work by
// the program's size and ends loops whose body takes no byte, as in "(a*)*".
void RegexSearch::close(const std::string& text, int next) {
    const auto& prog = regex_->program();
    // 0 is the mark seen_ starts with, so no round may use it as its generation.
    if (++generation_ == 0) {   // wrapped: forget the old marks
        std::fill(seen_.begin(), seen_.end(), 0);
        generation_ = 1;
    }
    closed_.clear();
    const int prev = pos_ > 0 ? static_cast<unsigned char>(text[pos_ - 1]) : -1;
    auto holds = [&](ByteRegex::Check c) {
        switch (c) {
        case ByteRegex::Check::Begin: return pos_ == 0;
        case ByteRegex::Check::End: return next < 0;
        case ByteRegex::Check::WordBoundary: return (prev >= 0 && is_word(prev)) != (next >= 0 && is_word(next));
        case ByteRegex::Check::NotWordBoundary: return (prev >= 0 && is_word(prev)) == (next >= 0 && is_word(next));
        }
        return false;
    };
    // Once a match is known, a later start cannot be the leftmost.
    const bool new_start = !found_;
    // The new start comes after the seeds, which have each taken a byte and so began earlier; this
    // is what prefers the leftmost start.
    const std::size_t n = seeds_.size() + (new_start ? 1 : 0);
    for (std::size_t k = 0; k < n; ++k) {
        stack_.clear();
        stack_.push_back(k < seeds_.size() ? seeds_[k] : Thread{0, pos_});
        while (!stack_.empty()) {
            const Thread t = stack_.back();
            stack_.pop_back();
            if (seen_[t.pc] == generation_) continue;
            seen_[t.pc] = generation_;
            const ByteRegex::Inst& in = prog[t.pc];
            switch (in.op) {
            case ByteRegex::Op::Set:
            case ByteRegex::Op::Match: closed_.push_back(t); break;
            case ByteRegex::Op::Jump: stack_.push_back({in.x, t.start}); break;
            case ByteRegex::Op::Split:
                // The stack gives back the last one pushed, so the preferred way x is pushed after
                // y and is followed to its ends first.
                stack_.push_back({in.y, t.start});
                stack_.push_back({in.x, t.start});
                break;
            case ByteRegex::Op::Assert:
                if (holds(in.check)) stack_.push_back({t.pc + 1, t.start});
                break;
            }
        }
    }
}

// Each round first asks whether a match ends at pos_ if the text stopped there, even when more
// bytes are at hand, so the result is the same whether the bytes come singly or together. When the
// text runs out, pos_ and seeds_ stay as they were for the next call.
std::optional<std::pair<std::size_t, std::size_t>> RegexSearch::feed(const std::string& text) {
    const auto& prog = regex_->program();
    const auto& sets = regex_->sets();
    for (;;) {
        // Were the text to end here: the first thread, in order of preference, that matches
        // wins; one that still needs a byte cannot, and then a match found earlier stands.
        close(text, -1);
        for (const Thread& t : closed_)
            if (prog[t.pc].op == ByteRegex::Op::Match) return std::make_pair(t.start, pos_);
        // found_ was set one byte ago; the threads preferred to it have taken that byte and none
        // of them matches here, so it stands.
        if (found_) return found_;
        if (pos_ >= text.size()) return std::nullopt;

        // The next byte: threads that take it go on; a match reached before it (its checks
        // needed this byte) ends every thread it is preferred to.
        const auto c = static_cast<unsigned char>(text[pos_]);
        close(text, c);
        seeds_.clear();
        for (const Thread& t : closed_) {
            const ByteRegex::Inst& in = prog[t.pc];
            if (in.op == ByteRegex::Op::Match) {
                // With "a\B" on "ab", the end of the text at offset 1 would be a word boundary, so
                // the first close finds nothing; with 'b' next, \B holds and found_ becomes [0,
                // 1). The break drops the less preferred threads, while those already in seeds_
                // may still match at the next position.
                found_ = std::make_pair(t.start, pos_);
                break;
            }
            if (sets[in.x].test(c)) seeds_.push_back({t.pc + 1, t.start});
        }
        ++pos_;
    }
}

}  // namespace exboard
