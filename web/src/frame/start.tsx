import { render } from "preact";

export function startPage(doc: Document): void {
  const root = doc.getElementById("root");
  if (!root) throw new Error("index.html is missing the #root element");
  render(<h1>Quillmere</h1>, root);
}
