// The item editor with the preview and the visual-editor frame bridge.
import '../screens/preview/register';
export { Editor } from '../screens/editor/Editor';
