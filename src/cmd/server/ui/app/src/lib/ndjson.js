// Reads newline-delimited JSON from a byte stream, yielding each value as soon as its line is
// complete. Chunks may split lines and multi-byte characters anywhere; a last line without "\n"
// counts too.
export async function* readNDJSON(stream) {
  const reader = stream.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  let lineNumber = 0;
  const parse = (line) => {
    lineNumber += 1;
    try {
      return JSON.parse(line);
    } catch {
      throw new Error(`the server sent an unreadable line (line ${lineNumber})`);
    }
  };
  let finished = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        finished = true;
        break;
      }
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf('\n')) !== -1) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line.trim() !== '') yield parse(line);
      }
    }
    pending += decoder.decode();
    if (pending.trim() !== '') yield parse(pending);
  } finally {
    // A reader that stops early (an error line, an unreadable line) cancels the rest of the body,
    // which ends the download and with it the request.
    if (!finished) await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}
